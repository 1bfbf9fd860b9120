// EFI_CC_MEASUREMENT_PROTOCOL model. Installed on a new handle at construction.
//
// Same recording and log scripting as FakeTcg2 (see fake_tcg2.h). MapPcrToMrIndex answers from
// `pcr_to_mr` (by default the TDX mapping: PCR 0 -> 1, 1..7 -> 2, 8..15 -> 3), EFI_INVALID_PARAMETER
// for a PCR not in it, or `map_status` when that is set to an error. Members count as
// "CC.<member>".
#pragma once

#include "firmware/fake_tcg2.h"
#include "zimg/protocols/cc_measurement.h"

namespace fakefw {

class FakeCcMeasurement {
public:
    explicit FakeCcMeasurement(FakeFirmware& fw, EFI_HANDLE handle = nullptr);
    FakeCcMeasurement(const FakeCcMeasurement&) = delete;
    FakeCcMeasurement& operator=(const FakeCcMeasurement&) = delete;

    void set_log(EFI_CC_EVENT_LOG_FORMAT format, ScriptedEventLog log);
    EFI_PHYSICAL_ADDRESS log_address(EFI_CC_EVENT_LOG_FORMAT format) const;

    EFI_STATUS extend_status = EFI_SUCCESS;
    EFI_STATUS map_status = EFI_SUCCESS;
    std::map<UINT32, EFI_CC_MR_INDEX> pcr_to_mr;

    const std::vector<MeasuredEvent>& events() const { return events_; }
    const std::vector<UINT32>& mapped_pcrs() const { return mapped_pcrs_; }
    const std::vector<EFI_CC_EVENT_LOG_FORMAT>& log_requests() const { return log_requests_; }
    EFI_CC_MEASUREMENT_PROTOCOL* protocol() { return &inst_.proto; }

private:
    struct Instance {
        EFI_CC_MEASUREMENT_PROTOCOL proto;
        FakeCcMeasurement* self;
    };
    Instance inst_{};
    std::map<EFI_CC_EVENT_LOG_FORMAT, ScriptedEventLog> logs_;
    std::vector<MeasuredEvent> events_;
    std::vector<UINT32> mapped_pcrs_;
    std::vector<EFI_CC_EVENT_LOG_FORMAT> log_requests_;
};

}  // namespace fakefw
