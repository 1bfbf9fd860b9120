// Host double of the kernel branch (arch/arch.h): records the registers the kernel would receive
// and jumps back to the test, since the stub's code after the branch must never run.
#pragma once

#include <setjmp.h>
#include <stdint.h>

namespace zimg::kernel_branch_double {

struct kernel_entry {
    uint64_t entry;
    uint64_t x0, x1, x2, x3;
};

// The landing the next branch longjmps to (with value 1). An unarmed branch aborts the process.
void arm(jmp_buf* landing);
void disarm();
// Branches taken since the last reset, in order.
unsigned entries();
const kernel_entry& last_entry();
void reset();

// Runs call(); reports whether it reached the kernel branch, and otherwise what it returned.
// Nothing between the stub's frames and this one may need a destructor.
struct outcome {
    bool entered_kernel;
    uint64_t status;
};
template <typename Call>
outcome run_until_kernel_entry(Call&& call) {
    jmp_buf landing;
    if (setjmp(landing) != 0) {
        disarm();
        return {true, 0};
    }
    arm(&landing);
    const uint64_t status = call();
    disarm();
    return {false, status};
}

}  // namespace zimg::kernel_branch_double
