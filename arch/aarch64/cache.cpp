// Cache maintenance and the system registers it reads.
#include "arch/arch.h"

namespace zimg::arch {

uint64_t read_ctr_el0() {
    uint64_t value;
    asm volatile("mrs %0, ctr_el0" : "=r"(value));
    return value;
}

uint64_t read_clidr_el1() {
    uint64_t value;
    asm volatile("mrs %0, clidr_el1" : "=r"(value));
    return value;
}

// The "memory" clobber makes the compiler finish pending stores before this instruction, so bytes
// still held in registers are not missed by the clean.
void clean_invalidate_dcache_line(uint64_t address) { asm volatile("dc civac, %0" ::"r"(address) : "memory"); }

void invalidate_icache_all() { asm volatile("ic ialluis" ::: "memory"); }

// Also a compiler barrier through its clobber: memory accesses stay on their side.
void data_synchronization_barrier() { asm volatile("dsb ish" ::: "memory"); }

void instruction_synchronization_barrier() { asm volatile("isb" ::: "memory"); }

}  // namespace zimg::arch
