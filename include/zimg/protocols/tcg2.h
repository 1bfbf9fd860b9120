// EFI_TCG2_PROTOCOL: measurement into a TPM 2.0 and its event log.
#pragma once

#include "zimg/efi.h"

using EFI_TCG2_EVENT_LOG_BITMAP = UINT32;
using EFI_TCG2_EVENT_LOG_FORMAT = UINT32;
// The two values are distinct bits, so they serve as a single format in GetEventLog and as flags
// in SupportedEventLogs.
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;

// HashLogExtendEvent flags.
constexpr UINT64 EFI_TCG2_EXTEND_ONLY = 0x1;
constexpr UINT64 PE_COFF_IMAGE = 0x10;

constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;

using TCG_PCRINDEX = UINT32;
using TCG_EVENTTYPE = UINT32;

struct EFI_TCG2_VERSION {
    UINT8 Major;
    UINT8 Minor;
};

struct __attribute__((packed)) EFI_TCG2_BOOT_SERVICE_CAPABILITY {
    UINT8 Size;
    EFI_TCG2_VERSION StructureVersion;
    EFI_TCG2_VERSION ProtocolVersion;
    UINT32 HashAlgorithmBitmap;
    EFI_TCG2_EVENT_LOG_BITMAP SupportedEventLogs;
    BOOLEAN TPMPresentFlag;
    UINT16 MaxCommandSize;
    UINT16 MaxResponseSize;
    UINT32 ManufacturerID;
    UINT32 NumberOfPCRBanks;
    UINT32 ActivePcrBanks;
};

// The event record handed to HashLogExtendEvent: a packed 4-byte size, a packed 14-byte header,
// then the event data. Size counts all of it.
struct __attribute__((packed)) EFI_TCG2_EVENT_HEADER {
    // Counts the header alone, 14 bytes, unlike Size in EFI_TCG2_EVENT: with 20 bytes of event
    // data that one is 4 + 14 + 20 = 38.
    UINT32 HeaderSize;
    UINT16 HeaderVersion;
    TCG_PCRINDEX PCRIndex;
    TCG_EVENTTYPE EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, HeaderVersion) == 4);
// Without packing, PCRIndex would be aligned to 8 and the header would grow to 16 bytes.
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex) == 6);
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, EventType) == 10);

struct __attribute__((packed)) EFI_TCG2_EVENT {
    UINT32 Size;
    EFI_TCG2_EVENT_HEADER Header;
    UINT8 Event[];
};
static_assert(sizeof(EFI_TCG2_EVENT) == 18);
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18);

// No revision field leads this table, so GetCapability sits at 0 and HashLogExtendEvent, the third
// pointer, at 16.
struct EFI_TCG2_PROTOCOL {
    static constexpr EFI_GUID guid = {0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
    EFI_STATUS(EFIAPI* GetCapability)(EFI_TCG2_PROTOCOL* This, EFI_TCG2_BOOT_SERVICE_CAPABILITY* ProtocolCapability);
    // EventLogLastEntry is the start of the last event, not the end of the log, so event_log_size
    // has to add that event's own size. For a TCG 1.2 log at 0x1000 whose last event lies at
    // 0x1200 with 20 data bytes, that gives 512 + 32 + 20 = 564 bytes. A location of 0 counts as
    // no log even when the status is EFI_SUCCESS.
    EFI_STATUS(EFIAPI* GetEventLog)(EFI_TCG2_PROTOCOL* This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                    EFI_PHYSICAL_ADDRESS* EventLogLocation, EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                    BOOLEAN* EventLogTruncated);
    // DataToHash is an address held in an integer, and what it points to is hashed; the data
    // recorded in the log comes separately, from EfiTcgEvent.
    EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_TCG2_PROTOCOL* This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                           UINT64 DataToHashLen, EFI_TCG2_EVENT* EfiTcgEvent);
    EFI_STATUS(EFIAPI* SubmitCommand)(EFI_TCG2_PROTOCOL* This, UINT32 InputParameterBlockSize,
                                      UINT8* InputParameterBlock, UINT32 OutputParameterBlockSize,
                                      UINT8* OutputParameterBlock);
    EFI_STATUS(EFIAPI* GetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32* ActivePcrBanks);
    EFI_STATUS(EFIAPI* SetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32 ActivePcrBanks);
    EFI_STATUS(EFIAPI* GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32* OperationPresent,
                                                     UINT32* Response);
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 16);
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 56);

// The final-events table: events logged after GetEventLog was first called, in the log's own
// (crypto-agile) format.
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

// The events vary in size and carry no total, so count_final_event_bytes walks them one by one
// from offset 16. Their digest sizes are not stored here: they come from the Spec ID event that
// opens the main log.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
    UINT64 Version;
    UINT64 NumberOfEvents;
    UINT8 Event[];
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents) == 8);
