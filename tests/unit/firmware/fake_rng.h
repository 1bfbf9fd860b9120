// EFI_RNG_PROTOCOL model. Installed on a new handle at construction.
//
//     fakefw::FakeRng rng(fw);
//     rng.push({EFI_SUCCESS, {1, 2, 3, 4}});         // next GetRNG writes these bytes
//     rng.push({EFI_NOT_READY, {0xaa, 0xbb}});         // writes 2 bytes, then fails
//
// Each GetRNG takes the next scripted outcome; with none left it succeeds and writes
// `fill_byte`, `fill_byte`+1, ... (wrapping). An outcome writes min(its bytes, length) bytes
// into the buffer before answering its status (so a failure may leave bytes behind, as real
// drivers can). Calls count as "RNG.GetRNG" / "RNG.GetInfo" and can be failed with fw.fail().
#pragma once

#include <deque>

#include "firmware/fake_firmware.h"
#include "zimg/protocols/rng.h"

namespace fakefw {

class FakeRng {
public:
    struct Outcome {
        EFI_STATUS status;
        std::vector<uint8_t> bytes;
    };
    struct Call {
        bool default_algorithm;  // RNGAlgorithm was NULL
        EFI_GUID algorithm;      // when not default
        UINTN length;
        const void* buffer;
    };

    explicit FakeRng(FakeFirmware& fw, EFI_HANDLE handle = nullptr);
    FakeRng(const FakeRng&) = delete;
    FakeRng& operator=(const FakeRng&) = delete;

    void push(Outcome o) { outcomes_.push_back(std::move(o)); }
    uint8_t fill_byte = 0x10;
    // Algorithms GetRNG accepts by GUID (NULL always works); GetInfo lists them.
    std::vector<EFI_GUID> algorithms = {EFI_RNG_ALGORITHM_RAW};

    const std::vector<Call>& calls() const { return calls_; }
    EFI_RNG_PROTOCOL* protocol() { return &inst_.proto; }
    EFI_HANDLE handle() const { return handle_; }


private:
    // The installed interface, followed by the way back to the model.
    struct Instance {
        EFI_RNG_PROTOCOL proto;
        FakeRng* self;
    };
    Instance inst_{};
    static EFI_STATUS EFIAPI get_info(EFI_RNG_PROTOCOL* This, UINTN* size, EFI_RNG_ALGORITHM* list);
    static EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL* This, EFI_RNG_ALGORITHM* alg, UINTN length, UINT8* value);
    std::deque<Outcome> outcomes_;
    std::vector<Call> calls_;
    EFI_HANDLE handle_;
};

}  // namespace fakefw
