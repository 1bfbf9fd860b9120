// EFI_SMBIOS_PROTOCOL model: a list of raw SMBIOS records walked with GetNext.
//
//     fakefw::FakeSmbios smbios(fw);
//     std::vector<uint8_t> area(0x2a - 4);          // formatted area after the 4-byte header
//     area[8 - 4] = ...;                             // offsets below are record offsets - 4
//     smbios.add(4, area, {"Ampere(TM) Altra(TM) Processor"});
//
// GetNext(SMBIOS_HANDLE_PI_RESERVED) starts from the first record; with a Type it returns only
// records of that type; at the end EFI_NOT_FOUND. Records get handles 1, 2, ... in order.
// "Smbios.GetNext" can be failed with fw.fail(). Add, UpdateString and Remove answer
// EFI_UNSUPPORTED.
#pragma once

#include <list>

#include "firmware/fake_firmware.h"
#include "zimg/protocols/smbios.h"

namespace fakefw {

class FakeSmbios {
public:
    explicit FakeSmbios(FakeFirmware& fw, uint8_t major = 3, uint8_t minor = 0);
    FakeSmbios(const FakeSmbios&) = delete;
    FakeSmbios& operator=(const FakeSmbios&) = delete;

    // A record from its type, formatted area (without the header) and strings (the string set
    // is closed by an extra NUL; no strings gives the two NULs). Returns the record's header.
    EFI_SMBIOS_TABLE_HEADER* add(uint8_t type, const std::vector<uint8_t>& formatted,
                                 const std::vector<std::string>& strings);
    // A processor record (type 4, 0x2a bytes) whose Processor Version is the one string given.
    EFI_SMBIOS_TABLE_HEADER* add_processor(const std::string& version);
    // A record given byte for byte (header, formatted area and string set).
    EFI_SMBIOS_TABLE_HEADER* add_raw(const std::vector<uint8_t>& bytes);

    EFI_SMBIOS_PROTOCOL* protocol() { return &inst_.proto; }

private:
    struct Instance {
        EFI_SMBIOS_PROTOCOL proto;
        FakeSmbios* self;
    };
    static EFI_STATUS EFIAPI get_next(EFI_SMBIOS_PROTOCOL*, EFI_SMBIOS_HANDLE*, EFI_SMBIOS_TYPE*,
                                      EFI_SMBIOS_TABLE_HEADER**, EFI_HANDLE*);
    Instance inst_{};
    std::list<std::vector<uint8_t>> records_;  // stable addresses
    uint16_t next_handle_ = 1;
};

}  // namespace fakefw
