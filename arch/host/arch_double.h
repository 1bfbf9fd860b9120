// Host double of the processor seam (arch/arch.h): records every operation in order and lets
// a test choose what CTR_EL0 and CLIDR_EL1 report. Runs of DC CIVAC are folded into one entry
// with their first address, line count and whether each line followed the last by `stride`.
#pragma once

#include <stdint.h>

#include <vector>

namespace zimg::arch_double {

enum class operation_kind { read_ctr_el0, read_clidr_el1, dc_civac, ic_ialluis, dsb_ish, isb };

struct operation {
    operation_kind kind;
    uint64_t first_address;  // DC CIVAC runs only
    uint64_t count;          // DC CIVAC runs: lines; otherwise 1
    uint64_t stride;         // DC CIVAC runs: distance between the first two lines (0 for one line)
    bool evenly_spaced;      // DC CIVAC runs: every line `stride` bytes after the one before
    uint64_t last_address;   // DC CIVAC runs only
};

// Clears the record and sets the register values the next reads return.
void reset(uint64_t ctr_el0, uint64_t clidr_el1);
const std::vector<operation>& operations();
std::vector<operation_kind> kinds();

}  // namespace zimg::arch_double
