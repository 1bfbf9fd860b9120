// The jump into the kernel. Naked, so that no prologue touches the stack or the registers the
// kernel reads: entry arrives in x0 and the device tree in x1.
#include "arch/arch.h"

namespace zimg::arch {

__attribute__((naked)) void branch_with_link_to_kernel(uint64_t entry, uint64_t device_tree) {
    asm volatile(
        "mov x16, x0\n"
        "mov x0, x1\n"
        "mov x1, xzr\n"
        "mov x2, xzr\n"
        "mov x3, xzr\n"
        "blr x16\n"
        "udf #0\n");
}

}  // namespace zimg::arch
