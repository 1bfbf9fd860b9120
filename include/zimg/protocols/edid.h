// EDID protocols on a graphics output handle: the EDID in force (Active) and the one read from
// the display (Discovered).
#pragma once

#include "zimg/efi.h"

struct EFI_EDID_ACTIVE_PROTOCOL {
    static constexpr EFI_GUID guid = {0xbd8c1056, 0x9f36, 0x44ec, {0x92, 0xa8, 0xa6, 0x33, 0x7f, 0x81, 0x79, 0x86}};
    UINT32 SizeOfEdid;
    UINT8* Edid;
};
static_assert(sizeof(EFI_EDID_ACTIVE_PROTOCOL) == 16);
static_assert(offsetof(EFI_EDID_ACTIVE_PROTOCOL, Edid) == 8);

struct EFI_EDID_DISCOVERED_PROTOCOL {
    static constexpr EFI_GUID guid = {0x1c0c34f6, 0xd380, 0x41fa, {0xa0, 0x49, 0x8a, 0xd0, 0x6c, 0x1a, 0x66, 0xaa}};
    UINT32 SizeOfEdid;
    UINT8* Edid;
};
static_assert(sizeof(EFI_EDID_DISCOVERED_PROTOCOL) == 16);
static_assert(offsetof(EFI_EDID_DISCOVERED_PROTOCOL, Edid) == 8);
