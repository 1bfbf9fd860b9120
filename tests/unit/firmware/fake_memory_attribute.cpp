/*
 * Models page attributes as a sparse map from page address to attribute bits, with a default for
 * pages not in it. Tests seed pages with set() and script failures with refuse(); the protocol
 * functions recover the object from the instance around the table. Set and Clear share change(),
 * and each request that reaches the model's logic is logged with its status, whether it succeeded
 * or not.
 */
#include "firmware/fake_memory_attribute.h"

#include "firmware/service.h"

namespace fakefw {

namespace {
// The only bits that Set and Clear accept; a request holding any other bit is rejected whole.
constexpr uint64_t kSettable = EFI_MEMORY_RO | EFI_MEMORY_XP | EFI_MEMORY_RP;
bool bad_range(uint64_t base, uint64_t length) {
    return length == 0 || base % EFI_PAGE_SIZE != 0 || length % EFI_PAGE_SIZE != 0;
}
}  // namespace

FakeMemoryAttribute::FakeMemoryAttribute(FakeFirmware& fw, uint64_t default_attributes) : default_(default_attributes) {
    inst_.self = this;
    inst_.proto.GetMemoryAttributes = get;
    inst_.proto.SetMemoryAttributes = set_attr;
    inst_.proto.ClearMemoryAttributes = clear_attr;
    fw.install(nullptr, EFI_MEMORY_ATTRIBUTE_PROTOCOL::guid, &inst_.proto);
}

void FakeMemoryAttribute::set(EFI_PHYSICAL_ADDRESS base, uint64_t length, uint64_t attributes) {
    // The base is rounded down and every page the range touches is written: base 0x1800 with
    // length 0x1000 covers pages 0x1000 and 0x2000. Existing bits are replaced, not merged.
    for (uint64_t a = base & ~(EFI_PAGE_SIZE - 1); a < base + length; a += EFI_PAGE_SIZE) pages_[a] = attributes;
}

uint64_t FakeMemoryAttribute::at(EFI_PHYSICAL_ADDRESS address) const {
    auto it = pages_.find(address & ~(EFI_PAGE_SIZE - 1));
    return it == pages_.end() ? default_ : it->second;
}

void FakeMemoryAttribute::refuse(const std::string& member, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                 EFI_STATUS status) {
    // member is compared with "Get", "Set" or "Clear", the short names used by the calls below,
    // not the full protocol function names.
    refusals_.push_back({member, base, length, status});
}

const FakeMemoryAttribute::Refusal* FakeMemoryAttribute::refusal(const std::string& member, uint64_t base,
                                                                 uint64_t length) const {
    // Any overlap of the half-open ranges counts, and the earliest refusal added wins. One on
    // 0x3000 with length 0x1000 hits a request for 0x2000 with length 0x2000, but not one starting
    // at 0x4000.
    for (const Refusal& r : refusals_)
        if (r.member == member && base < r.base + r.length && r.base < base + length) return &r;
    return nullptr;
}

EFI_STATUS EFIAPI FakeMemoryAttribute::get(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS base,
                                           UINT64 length, UINT64* attributes) {
    FAKEFW_ENTER("MemoryAttribute.GetMemoryAttributes");
    auto* self = reinterpret_cast<Instance*>(This)->self;
    EFI_STATUS status = EFI_SUCCESS;
    uint64_t value = 0;
    if (!attributes || bad_range(base, length)) {
        status = EFI_INVALID_PARAMETER;
    } else if (const Refusal* r = self->refusal("Get", base, length)) {
        status = r->status;
    } else {
        value = self->at(base);
        // All pages must agree with the first. On a mismatch *attributes stays untouched, though
        // the log entry still holds the first page's value.
        for (uint64_t a = base; a < base + length; a += EFI_PAGE_SIZE)
            if (self->at(a) != value) status = EFI_NO_MAPPING;
        if (status == EFI_SUCCESS) *attributes = value;
    }
    self->calls_.push_back({"Get", base, length, value, status});
    return status;
}

EFI_STATUS FakeMemoryAttribute::change(const char* member, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                       UINT64 attributes, bool on) {
    EFI_STATUS status = EFI_SUCCESS;
    // Checked before refusals, so a malformed request gets EFI_INVALID_PARAMETER even where a
    // refusal covers it.
    if (bad_range(base, length) || attributes == 0 || (attributes & ~kSettable)) {
        status = EFI_INVALID_PARAMETER;
    } else if (const Refusal* r = refusal(member, base, length)) {
        status = r->status;
    } else {
        for (uint64_t a = base; a < base + length; a += EFI_PAGE_SIZE) {
            // Each page is updated from its own current bits, so pages in one range may keep
            // different attributes; a page not yet in the map starts from the default.
            uint64_t v = at(a);
            pages_[a] = on ? (v | attributes) : (v & ~attributes);
        }
    }
    calls_.push_back({member, base, length, attributes, status});
    return status;
}

EFI_STATUS EFIAPI FakeMemoryAttribute::set_attr(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS base,
                                                UINT64 length, UINT64 attributes) {
    FAKEFW_ENTER("MemoryAttribute.SetMemoryAttributes");
    return reinterpret_cast<Instance*>(This)->self->change("Set", base, length, attributes, true);
}

EFI_STATUS EFIAPI FakeMemoryAttribute::clear_attr(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS base,
                                                  UINT64 length, UINT64 attributes) {
    FAKEFW_ENTER("MemoryAttribute.ClearMemoryAttributes");
    return reinterpret_cast<Instance*>(This)->self->change("Clear", base, length, attributes, false);
}

}  // namespace fakefw
