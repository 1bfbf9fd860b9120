#pragma once

#include "zimg/efi.h"

namespace zimg {

// The firmware's system table, kept by the entry point as its very first action: the one way
// the stub reaches Boot Services, Runtime Services, the console and the configuration tables.
extern EFI_SYSTEM_TABLE* system_table;

}  // namespace zimg

// The image's PE entry point.
extern "C" EFI_STATUS boot_compressed_payload(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* table);
