// EFI_LOAD_FILE2_PROTOCOL: a file (such as an initial RAM disk) offered on a device path by the
// loader that started the image. LoadFile with a NULL or too small buffer answers
// EFI_BUFFER_TOO_SMALL and the size needed.
#pragma once

#include "zimg/efi.h"

struct EFI_LOAD_FILE2_PROTOCOL {
    static constexpr EFI_GUID guid = {0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
    EFI_STATUS(EFIAPI* LoadFile)(EFI_LOAD_FILE2_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                 BOOLEAN BootPolicy, UINTN* BufferSize, VOID* Buffer);
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 8);
