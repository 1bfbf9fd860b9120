/*
 * Replaces the processor operations with entries appended to one shared log, and answers register
 * reads from two preset values. A test calls reset, runs the code, then inspects the log; reads
 * are logged too.
 */
#include "arch/arch.h"
#include "arch/host/arch_double.h"

namespace zimg::arch_double {

namespace {
uint64_t ctr_value;
uint64_t clidr_value;
std::vector<operation> recorded;

void record(operation_kind kind) { recorded.push_back({kind, 0, 1, 0, true, 0}); }
}  // namespace

void reset(uint64_t ctr_el0, uint64_t clidr_el1) {
    ctr_value = ctr_el0;
    clidr_value = clidr_el1;
    recorded.clear();
}

const std::vector<operation>& operations() { return recorded; }

std::vector<operation_kind> kinds() {
    std::vector<operation_kind> out;
    for (const operation& op : recorded) out.push_back(op.kind);
    return out;
}

}  // namespace zimg::arch_double

namespace zimg::arch {

using namespace zimg::arch_double;

uint64_t read_ctr_el0() {
    record(operation_kind::read_ctr_el0);
    return ctr_value;
}

uint64_t read_clidr_el1() {
    record(operation_kind::read_clidr_el1);
    return clidr_value;
}

void clean_invalidate_dcache_line(uint64_t address) {
    // Only a run at the end of the log grows; a barrier or register read in between starts a new
    // entry.
    if (!recorded.empty() && recorded.back().kind == operation_kind::dc_civac) {
        operation& run = recorded.back();
        if (run.count == 1) run.stride = address - run.last_address;
        if (address - run.last_address != run.stride) run.evenly_spaced = false;
        run.last_address = address;
        ++run.count;
        return;
    }
    recorded.push_back({operation_kind::dc_civac, address, 1, 0, true, address});
}

void invalidate_icache_all() { record(operation_kind::ic_ialluis); }
void data_synchronization_barrier() { record(operation_kind::dsb_ish); }
void instruction_synchronization_barrier() { record(operation_kind::isb); }

}  // namespace zimg::arch
