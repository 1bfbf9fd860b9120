/*
 * Ends a simulated boot by saving the branch arguments and leaving through longjmp to the landing
 * armed beforehand. The state is global, so one landing is armed at a time.
 */
#include "arch/host/kernel_branch_double.h"

#include <stdio.h>
#include <stdlib.h>

#include "arch/arch.h"

namespace zimg::kernel_branch_double {

namespace {
jmp_buf* armed_landing;
unsigned taken;
kernel_entry last;
}  // namespace

void arm(jmp_buf* landing) { armed_landing = landing; }
void disarm() { armed_landing = nullptr; }
unsigned entries() { return taken; }
const kernel_entry& last_entry() { return last; }
void reset() {
    taken = 0;
    last = {};
    armed_landing = nullptr;
}

}  // namespace zimg::kernel_branch_double

namespace zimg::arch {

void branch_with_link_to_kernel(uint64_t entry, uint64_t device_tree) {
    using namespace zimg::kernel_branch_double;
    ++taken;
    // Stored before the jump, so the test can read it after landing.
    last = {entry, device_tree, 0, 0, 0};
    jmp_buf* landing = armed_landing;
    // Each arming serves one branch: a second without a new arm aborts.
    armed_landing = nullptr;
    if (landing == nullptr) {
        fprintf(stderr, "kernel branch taken outside run_until_kernel_entry\n");
        abort();
    }
    longjmp(*landing, 1);
}

}  // namespace zimg::arch
