// Shared by the files that implement the services: the entry every installed function makes.
#pragma once

#include "firmware/fake_firmware.h"

namespace fakefw {

inline FakeFirmware& fw() { return *FakeFirmware::current; }

}  // namespace fakefw

// Counts the call of `name`, runs its hooks and returns an injected status when one applies.
#define FAKEFW_ENTER(name)                                           \
    do {                                                             \
        EFI_STATUS injected_status_;                                 \
        if (::fakefw::fw().enter(name, &injected_status_)) return injected_status_; \
    } while (0)

// For services that return nothing: counts and runs hooks; an injected status is dropped.
#define FAKEFW_ENTER_VOID(name)                                      \
    do {                                                             \
        EFI_STATUS injected_status_;                                 \
        (void)::fakefw::fw().enter(name, &injected_status_);         \
    } while (0)

// A service the model does not implement: counted, recorded, EFI_UNSUPPORTED.
#define FAKEFW_UNSUPPORTED(name)                                     \
    do {                                                             \
        FAKEFW_ENTER(name);                                          \
        ::fakefw::fw().unsupported_.push_back(name);                 \
        return EFI_UNSUPPORTED;                                      \
    } while (0)
