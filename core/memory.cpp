// Every copy and fill of the program, the libraries' included. While the system table still
// names Boot Services the firmware does the work; once ExitBootServices has succeeded (the
// firmware then clears the pointer) plain byte loops take over. The choice is made afresh at
// every call, so a copy after a failed exit attempt still goes through the firmware.
#include "core/memory.h"

#include "core/entry.h"
#include "lib/strings.h"

namespace zimg {

namespace {
// The firmware names no system table only in host tests that run without a fake firmware;
// they get the byte loops, as after the exit from boot services.
EFI_BOOT_SERVICES* current_boot_services() {
    return system_table != nullptr ? system_table->BootServices : nullptr;
}
}  // namespace

ZIMG_NO_BUILTIN void* memmove(void* destination, const void* source, uint64_t count) {
    EFI_BOOT_SERVICES* boot_services = current_boot_services();
    if (boot_services != nullptr) {
        // UEFI's CopyMem handles overlapping ranges itself.
        boot_services->CopyMem(destination, source, count);
        return destination;
    }
    uint8_t* to = static_cast<uint8_t*>(destination);
    const uint8_t* from = static_cast<const uint8_t*>(source);
    if (count == 0) return destination;
    const uintptr_t to_address = reinterpret_cast<uintptr_t>(to);
    const uintptr_t from_address = reinterpret_cast<uintptr_t>(from);
    if (from_address > to_address || to_address >= from_address + count) {
        for (uint64_t i = 0; i < count; i++) to[i] = from[i];
    } else {
        // The destination starts inside the source: copy from the end so that no source byte
        // is overwritten before it has been read.
        for (uint64_t i = count; i != 0; i--) to[i - 1] = from[i - 1];
    }
    return destination;
}

ZIMG_NO_BUILTIN void* memset(void* destination, int value, uint64_t count) {
    EFI_BOOT_SERVICES* boot_services = current_boot_services();
    if (boot_services != nullptr) {
        boot_services->SetMem(destination, count, static_cast<UINT8>(value));
        return destination;
    }
    uint8_t* to = static_cast<uint8_t*>(destination);
    const uint8_t byte = static_cast<uint8_t>(value);
    for (uint64_t i = 0; i < count; i++) to[i] = byte;
    return destination;
}

}  // namespace zimg
