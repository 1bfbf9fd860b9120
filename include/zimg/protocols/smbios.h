// EFI_SMBIOS_PROTOCOL: the firmware's SMBIOS records, walked with GetNext.
#pragma once

#include "zimg/efi.h"

using EFI_SMBIOS_HANDLE = UINT16;
using EFI_SMBIOS_TYPE = UINT8;
using EFI_SMBIOS_STRING = CHAR8;

// Passed as the handle to GetNext to start from the first record (and to Add for "any handle").
constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xfffe;

constexpr EFI_SMBIOS_TYPE EFI_SMBIOS_TYPE_PROCESSOR_INFORMATION = 4;

// Every record starts with this header; Length covers the header and the formatted area, and
// the string set follows it.
struct EFI_SMBIOS_TABLE_HEADER {
    EFI_SMBIOS_TYPE Type;
    UINT8 Length;
    EFI_SMBIOS_HANDLE Handle;
};
static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 4);
static_assert(offsetof(EFI_SMBIOS_TABLE_HEADER, Length) == 1);
static_assert(offsetof(EFI_SMBIOS_TABLE_HEADER, Handle) == 2);

struct EFI_SMBIOS_PROTOCOL {
    static constexpr EFI_GUID guid = {0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};
    EFI_STATUS(EFIAPI* Add)(EFI_SMBIOS_PROTOCOL* This, EFI_HANDLE ProducerHandle, EFI_SMBIOS_HANDLE* SmbiosHandle,
                            EFI_SMBIOS_TABLE_HEADER* Record);
    EFI_STATUS(EFIAPI* UpdateString)(EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* SmbiosHandle, UINTN* StringNumber,
                                     CHAR8* String);
    EFI_STATUS(EFIAPI* Remove)(EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE SmbiosHandle);
    EFI_STATUS(EFIAPI* GetNext)(EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* SmbiosHandle, EFI_SMBIOS_TYPE* Type,
                                EFI_SMBIOS_TABLE_HEADER** Record, EFI_HANDLE* ProducerHandle);
    UINT8 MajorVersion;
    UINT8 MinorVersion;
};
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, GetNext) == 24);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, MajorVersion) == 32);
