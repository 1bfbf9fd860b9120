// Just enough firmware for the fuzz targets: pool blocks kept with their sizes, the memory
// services, and a ConOut that keeps each piece it is given. Each target adds what only it needs
// (a protocol behind LocateProtocol, its own checks on the pieces).
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "core/entry.h"

namespace fuzzfw {

// Live pool blocks and their sizes; freeing anything else is a fault.
inline std::map<void*, uint64_t> pool_blocks;
inline uint64_t last_pool_size;
inline std::vector<std::u16string> console_pieces;

inline EFI_BOOT_SERVICES boot_services;
inline EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
inline EFI_SYSTEM_TABLE system_table;

// Every pool block the stub asks for is loader data; each is an allocation of its own exact
// size, so a write past it is a sanitizer report.
inline EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
    if (type != EfiLoaderData) abort();
    *buffer = malloc(size == 0 ? 1 : size);
    pool_blocks[*buffer] = size;
    last_pool_size = size;
    return EFI_SUCCESS;
}

inline EFI_STATUS EFIAPI free_pool(VOID* buffer) {
    if (pool_blocks.erase(buffer) != 1) abort();
    free(buffer);
    return EFI_SUCCESS;
}

inline VOID EFIAPI copy_mem(VOID* destination, const VOID* source, UINTN length) {
    memmove(destination, source, length);
}

inline VOID EFIAPI set_mem(VOID* buffer, UINTN size, UINT8 value) { memset(buffer, value, size); }

inline EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* text) {
    console_pieces.emplace_back(text);
    return EFI_SUCCESS;
}

// Makes the table the stub's, with the pool and memory services and the recording ConOut, and
// forgets what an earlier run wrote. Pool blocks are not forgotten: a target checks that none
// is left at the end of each run.
inline void install_firmware() {
    boot_services.AllocatePool = allocate_pool;
    boot_services.FreePool = free_pool;
    boot_services.CopyMem = copy_mem;
    boot_services.SetMem = set_mem;
    con_out.OutputString = output_string;
    system_table.BootServices = &boot_services;
    system_table.ConOut = &con_out;
    console_pieces.clear();
    zimg::system_table = &system_table;
}

// All the pieces ConOut was given, joined.
inline std::u16string console_text() {
    std::u16string text;
    for (const std::u16string& piece : console_pieces) text += piece;
    return text;
}

}  // namespace fuzzfw
