// EFI_CC_MEASUREMENT_PROTOCOL: measurement on confidential-computing guests, into measurement
// registers rather than TPM PCRs.
#pragma once

#include "zimg/efi.h"

using EFI_CC_MR_INDEX = UINT32;
using EFI_CC_EVENT_LOG_BITMAP = UINT32;
using EFI_CC_EVENT_LOG_FORMAT = UINT32;
constexpr EFI_CC_EVENT_LOG_FORMAT EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x2;

// A bit for the Flags argument of HashLogExtendEvent, where bits combine with OR. It extends the
// measurement register without adding the event to the log.
constexpr UINT64 EFI_CC_FLAG_EXTEND_ONLY = 0x1;
// Hashes the data as a PE/COFF image by the Authenticode rules, which leave out fields such as the
// checksum, rather than as a flat run of bytes.
constexpr UINT64 EFI_CC_FLAG_PE_COFF_IMAGE = 0x10;

constexpr UINT16 EFI_CC_EVENT_HEADER_VERSION = 1;

struct EFI_CC_VERSION {
    UINT8 Major;
    UINT8 Minor;
};

struct EFI_CC_TYPE {
    UINT8 Type;
    UINT8 SubType;
};

struct __attribute__((packed)) EFI_CC_BOOT_SERVICE_CAPABILITY {
    UINT8 Size;
    EFI_CC_VERSION StructureVersion;
    EFI_CC_VERSION ProtocolVersion;
    UINT32 HashAlgorithmBitmap;
    EFI_CC_EVENT_LOG_BITMAP SupportedEventLogs;
    EFI_CC_TYPE CcType;
};

// Packed because MrIndex follows a 16-bit field: natural alignment would move it from 6 to 8 and
// grow the header to 16 bytes. HeaderSize counts this header alone.
struct __attribute__((packed)) EFI_CC_EVENT_HEADER {
    UINT32 HeaderSize;
    UINT16 HeaderVersion;
    EFI_CC_MR_INDEX MrIndex;
    UINT32 EventType;
};
static_assert(sizeof(EFI_CC_EVENT_HEADER) == 14);
static_assert(offsetof(EFI_CC_EVENT_HEADER, MrIndex) == 6);
static_assert(offsetof(EFI_CC_EVENT_HEADER, EventType) == 10);

// Size counts the whole record, so five bytes of event data give 18 + 5 = 23. sizeof leaves the
// flexible array out, so the allocation must add it.
struct __attribute__((packed)) EFI_CC_EVENT {
    UINT32 Size;
    EFI_CC_EVENT_HEADER Header;
    UINT8 Event[];
};
static_assert(sizeof(EFI_CC_EVENT) == 18);
static_assert(offsetof(EFI_CC_EVENT, Event) == 18);

struct EFI_CC_MEASUREMENT_PROTOCOL {
    static constexpr EFI_GUID guid = {0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
    EFI_STATUS(EFIAPI* GetCapability)(EFI_CC_MEASUREMENT_PROTOCOL* This, EFI_CC_BOOT_SERVICE_CAPABILITY* Capability);
    EFI_STATUS(EFIAPI* GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL* This, EFI_CC_EVENT_LOG_FORMAT EventLogFormat,
                                    EFI_PHYSICAL_ADDRESS* EventLogLocation, EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                    BOOLEAN* EventLogTruncated);
    // DataToHash is a physical address and is what gets measured; CcEvent supplies the register
    // index and the log entry.
    EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL* This, UINT64 Flags,
                                           EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                           EFI_CC_EVENT* CcEvent);
    // Call this first to turn a PCR number into the value for Header.MrIndex, as the two
    // numberings differ.
    EFI_STATUS(EFIAPI* MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL* This, UINT32 PcrIndex, EFI_CC_MR_INDEX* MrIndex);
};
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 24);

// Same layout as the TCG2 final-events table.
constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};
