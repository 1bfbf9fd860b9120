// The processor seam: the only place with AArch64 instructions. The target build implements it
// in arch/aarch64/, the host build with recording doubles in arch/host/ (arch_double.h), so that
// unit tests can see which operations ran and set what the system registers report.
#pragma once

#include <stdint.h>

namespace zimg::arch {

// Cache type register (EL0 view): IDC in bit 28, DminLine in bits 19:16.
uint64_t read_ctr_el0();
// Cache level ID register: LoUIS in bits 23:21, LoC in 26:24, LoUU in 29:27.
uint64_t read_clidr_el1();

// DC CIVAC: clean and invalidate the data-cache line holding `address` to the point of coherency.
void clean_invalidate_dcache_line(uint64_t address);
// IC IALLUIS: invalidate all instruction caches to the point of unification, inner shareable.
void invalidate_icache_all();
// DSB ISH: wait for earlier cache maintenance and memory accesses in the inner shareable domain.
void data_synchronization_barrier();
// ISB: refetch the instructions that follow.
void instruction_synchronization_barrier();

// Branch with link to `entry` with the device tree in x0 and zero in x1 to x3; the MMU, the
// caches and the interrupt masks stay as the firmware left them. An undefined instruction
// follows the branch, so a kernel that returns traps.
[[noreturn]] void branch_with_link_to_kernel(uint64_t entry, uint64_t device_tree);

}  // namespace zimg::arch
