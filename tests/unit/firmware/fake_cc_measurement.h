// EFI_CC_MEASUREMENT_PROTOCOL model. Installed on a new handle at construction.
//
// HashLogExtendEvent and GetEventLog record and answer as MeasurementRecorder says (see
// fake_measurement.h). MapPcrToMrIndex answers from `pcr_to_mr` (by default the TDX mapping:
// PCR 0 -> 1, 1..7 -> 2, 8..15 -> 3), EFI_INVALID_PARAMETER for a PCR not in it, or `map_status`
// when that is set to an error. Members count as "CC.<member>"; GetEventLog can be failed
// with fw.fail_and_write(), which writes the scripted location first.
#pragma once

#include "firmware/fake_measurement.h"
#include "zimg/protocols/cc_measurement.h"

namespace fakefw {

class FakeCcMeasurement : public MeasurementRecorder {
public:
    explicit FakeCcMeasurement(FakeFirmware& fw, EFI_HANDLE handle = nullptr);

    EFI_STATUS map_status = EFI_SUCCESS;
    std::map<UINT32, EFI_CC_MR_INDEX> pcr_to_mr;

    const std::vector<UINT32>& mapped_pcrs() const { return mapped_pcrs_; }
    EFI_CC_MEASUREMENT_PROTOCOL* protocol() { return &inst_.proto; }

private:
    struct Instance {
        EFI_CC_MEASUREMENT_PROTOCOL proto;
        FakeCcMeasurement* self;
    };
    static FakeCcMeasurement* model(EFI_CC_MEASUREMENT_PROTOCOL* This) {
        return reinterpret_cast<Instance*>(This)->self;
    }
    Instance inst_{};
    std::vector<UINT32> mapped_pcrs_;
};

}  // namespace fakefw
