// EFI_MEMORY_ATTRIBUTE_PROTOCOL: read and change the mapping attributes (EFI_MEMORY_RO,
// EFI_MEMORY_XP, EFI_MEMORY_RP) of a page-aligned range.
#pragma once

#include "zimg/efi.h"

// Reads, sets and clears access restrictions on mapped memory. Set adds the given bits and Clear
// removes them, leaving the others alone, so making read-only data writable takes a Clear of
// EFI_MEMORY_RO, not a Set without it. Get fails if the range's pages differ in their attributes.
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    static constexpr EFI_GUID guid = {0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
    EFI_STATUS(EFIAPI* GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                            UINT64 Length, UINT64* Attributes);
    EFI_STATUS(EFIAPI* SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                            UINT64 Length, UINT64 Attributes);
    EFI_STATUS(EFIAPI* ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                              UINT64 Length, UINT64 Attributes);
};
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 24);
