// EFI_MEMORY_ATTRIBUTE_PROTOCOL model: the RO/XP/RP attributes of every page, with a default
// for pages never set. Installed on a new handle at construction.
//
// GetMemoryAttributes answers EFI_NO_MAPPING when the pages of the range disagree. Set and Clear
// accept only EFI_MEMORY_RO, EFI_MEMORY_XP and EFI_MEMORY_RP, on page-aligned, non-empty
// ranges. refuse(...) makes one member answer a status for ranges that overlap a given range;
// fw.fail("MemoryAttribute.SetMemoryAttributes", n, s) fails the nth call.
#pragma once

#include "firmware/fake_firmware.h"
#include "zimg/protocols/memory_attribute.h"

namespace fakefw {

class FakeMemoryAttribute {
public:
    struct Call {
        std::string member;  // "Get", "Set" or "Clear"
        EFI_PHYSICAL_ADDRESS base;
        UINT64 length;
        UINT64 attributes;  // given (Set/Clear) or answered (Get)
        EFI_STATUS status;
    };

    explicit FakeMemoryAttribute(FakeFirmware& fw, uint64_t default_attributes = 0);
    FakeMemoryAttribute(const FakeMemoryAttribute&) = delete;
    FakeMemoryAttribute& operator=(const FakeMemoryAttribute&) = delete;

    void set(EFI_PHYSICAL_ADDRESS base, uint64_t length, uint64_t attributes);
    // The attributes of one page.
    uint64_t at(EFI_PHYSICAL_ADDRESS address) const;
    void refuse(const std::string& member, EFI_PHYSICAL_ADDRESS base, uint64_t length, EFI_STATUS status);

    const std::vector<Call>& calls() const { return calls_; }
    EFI_MEMORY_ATTRIBUTE_PROTOCOL* protocol() { return &inst_.proto; }


private:
    // The installed interface, followed by the way back to the model.
    struct Instance {
        EFI_MEMORY_ATTRIBUTE_PROTOCOL proto;
        FakeMemoryAttribute* self;
    };
    Instance inst_{};
    struct Refusal {
        std::string member;
        uint64_t base, length;
        EFI_STATUS status;
    };
    static EFI_STATUS EFIAPI get(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS, UINT64, UINT64*);
    static EFI_STATUS EFIAPI set_attr(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS, UINT64, UINT64);
    static EFI_STATUS EFIAPI clear_attr(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS, UINT64, UINT64);
    EFI_STATUS change(const char* member, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes, bool set);
    const Refusal* refusal(const std::string& member, uint64_t base, uint64_t length) const;

    uint64_t default_;
    std::map<uint64_t, uint64_t> pages_;  // page address -> attributes
    std::vector<Refusal> refusals_;
    std::vector<Call> calls_;
};

}  // namespace fakefw
