// The random-seed table for the kernel: RNG protocol bytes, the "RandomSeed" variable and an
// earlier boot stage's seed, merged into one configuration table.
#pragma once

#include "zimg/efi.h"

namespace zimg {

// The configuration-table GUID of the new and of an earlier table, and the vendor GUID of the
// "RandomSeed" variable.
constexpr EFI_GUID RANDOM_SEED_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

// Read by the kernel, so the layout is a format.
struct random_seed_table {
    uint32_t seed_size;
    uint8_t seed_bytes[];
};
static_assert(sizeof(random_seed_table) == 4);
static_assert(offsetof(random_seed_table, seed_size) == 0);
static_assert(offsetof(random_seed_table, seed_bytes) == 4);

// An earlier table's seed is merged only up to this size.
constexpr uint32_t RANDOM_SEED_MERGE_LIMIT = 512;

// EFI_SUCCESS when the new table was installed, else the status of the step that ended it.
[[nodiscard]] EFI_STATUS install_random_seed_table();

}  // namespace zimg
