// Shared by the files that implement the services: the entry every installed function makes.
#pragma once

#include "firmware/fake_firmware.h"

namespace fakefw {

inline FakeFirmware& fw() { return *FakeFirmware::current; }

// The entry of a service with outputs: counts the call as FAKEFW_ENTER does, then does `work`
// (which writes the outputs and returns the status); under a fail_and_write() rule the call
// answers the rule's status once the work is done.
//
//     return serve("CC.GetEventLog", [&] { return model(This)->answer_event_log(...); });
template <typename Work>
EFI_STATUS serve(const char* name, Work work) {
    EFI_STATUS injected;
    std::optional<EFI_STATUS> after_work;
    if (fw().enter(name, &injected, &after_work)) return injected;
    const EFI_STATUS status = work();
    return after_work ? *after_work : status;
}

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
