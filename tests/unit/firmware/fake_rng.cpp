/*
 * Plays a scripted random number generator behind EFI_RNG_PROTOCOL. Both members recover the model
 * from the Instance around the protocol; GetRNG logs the call, validates it, and then uses up one
 * queued outcome or writes the counting pattern.
 */
#include "firmware/fake_rng.h"

#include <cstring>

#include "firmware/service.h"

namespace fakefw {

FakeRng::FakeRng(FakeFirmware& fw, EFI_HANDLE handle) {
    inst_.self = this;
    inst_.proto.GetInfo = get_info;
    inst_.proto.GetRNG = get_rng;
    handle_ = fw.install(handle, EFI_RNG_PROTOCOL::guid, &inst_.proto);
}

EFI_STATUS EFIAPI FakeRng::get_info(EFI_RNG_PROTOCOL* This, UINTN* size, EFI_RNG_ALGORITHM* list) {
    FAKEFW_ENTER("RNG.GetInfo");
    auto* self = reinterpret_cast<Instance*>(This)->self;
    if (!size) return EFI_INVALID_PARAMETER;
    UINTN needed = self->algorithms.size() * sizeof(EFI_GUID);
    // Asking with *size 0 and a null list is the normal way to learn the size; a null list is an
    // error only once the size suffices.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!list) return EFI_INVALID_PARAMETER;
    std::memcpy(list, self->algorithms.data(), needed);
    *size = needed;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeRng::get_rng(EFI_RNG_PROTOCOL* This, EFI_RNG_ALGORITHM* alg, UINTN length, UINT8* value) {
    FAKEFW_ENTER("RNG.GetRNG");
    auto* self = reinterpret_cast<Instance*>(This)->self;
    Call call{alg == nullptr, alg ? *alg : EFI_GUID{}, length, value};
    // Logged before validation, so calls() also shows rejected requests. Those leave the outcome
    // queue untouched.
    self->calls_.push_back(call);
    if (!value || length == 0) return EFI_INVALID_PARAMETER;
    if (alg) {
        bool known = false;
        for (const EFI_GUID& g : self->algorithms) known |= std::memcmp(&g, alg, sizeof g) == 0;
        if (!known) return EFI_UNSUPPORTED;
    }
    if (self->outcomes_.empty()) {
        // From 0x10, index 239 gives 0xff and index 240 wraps to 0.
        for (UINTN i = 0; i < length; ++i) value[i] = static_cast<uint8_t>(self->fill_byte + i);
        return EFI_SUCCESS;
    }
    Outcome o = std::move(self->outcomes_.front());
    self->outcomes_.pop_front();
    size_t n = std::min<size_t>(o.bytes.size(), length);
    if (n) std::memcpy(value, o.bytes.data(), n);
    return o.status;
}

}  // namespace fakefw
