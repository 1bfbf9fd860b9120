// EFI_TCG2_PROTOCOL model. Installed on a new handle at construction.
//
// HashLogExtendEvent and GetEventLog record and answer as MeasurementRecorder says (see
// fake_measurement.h); GetCapability answers `capability`. Members count as "TCG2.<member>" and
// can be failed with fw.fail(); GetEventLog also with fw.fail_and_write(), which writes the
// scripted location first. Other members answer EFI_UNSUPPORTED.
#pragma once

#include "firmware/fake_measurement.h"
#include "zimg/protocols/tcg2.h"

namespace fakefw {

class FakeTcg2 : public MeasurementRecorder {
public:
    explicit FakeTcg2(FakeFirmware& fw, EFI_HANDLE handle = nullptr);

    EFI_TCG2_BOOT_SERVICE_CAPABILITY capability{};

    EFI_TCG2_PROTOCOL* protocol() { return &inst_.proto; }

private:
    struct Instance {
        EFI_TCG2_PROTOCOL proto;
        FakeTcg2* self;
    };
    static FakeTcg2* model(EFI_TCG2_PROTOCOL* This) { return reinterpret_cast<Instance*>(This)->self; }
    Instance inst_{};
};

}  // namespace fakefw
