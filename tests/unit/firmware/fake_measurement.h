// What the two measurement protocol models share (EFI_TCG2_PROTOCOL in fake_tcg2.h,
// EFI_CC_MEASUREMENT_PROTOCOL in fake_cc_measurement.h). Both number their log formats with a
// UINT32 and begin each event record with its UINT32 Size, so one recorder serves both:
// HashLogExtendEvent records each call (flags, data pointer and size, and the event record's
// bytes, Size of them) and answers `extend_status`; GetEventLog answers what set_log() scripted
// for that format (EFI_INVALID_PARAMETER for a format never scripted).
#pragma once

#include <map>
#include <vector>

#include "firmware/fake_firmware.h"

namespace fakefw {

struct MeasuredEvent {
    UINT64 flags;
    EFI_PHYSICAL_ADDRESS data;
    UINT64 data_size;
    std::vector<uint8_t> record;  // the whole event record as passed (Size bytes)
};

// What GetEventLog answers for one format. The log bytes are kept by the model; location and
// last entry are computed from them (last_entry_offset is the offset of the last event;
// use `no_last_entry` for a last entry of 0, `no_location` for a location of 0).
struct ScriptedEventLog {
    EFI_STATUS status = EFI_SUCCESS;
    std::vector<uint8_t> bytes;
    uint64_t last_entry_offset = 0;
    bool no_location = false;
    bool no_last_entry = false;
    BOOLEAN truncated = 0;
};

class MeasurementRecorder {
public:
    MeasurementRecorder(const MeasurementRecorder&) = delete;
    MeasurementRecorder& operator=(const MeasurementRecorder&) = delete;

    void set_log(UINT32 format, ScriptedEventLog log);
    // Address of the first byte of the scripted log of that format (0 when none).
    EFI_PHYSICAL_ADDRESS log_address(UINT32 format) const;

    EFI_STATUS extend_status = EFI_SUCCESS;

    const std::vector<MeasuredEvent>& events() const { return events_; }
    // GetEventLog formats asked for, in order.
    const std::vector<UINT32>& log_requests() const { return log_requests_; }

protected:
    MeasurementRecorder() = default;

    // The bodies of GetEventLog and HashLogExtendEvent, once the call has been counted.
    EFI_STATUS answer_event_log(UINT32 format, EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
                                BOOLEAN* truncated);
    EFI_STATUS record_extend(UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size, const void* event);

private:
    std::map<UINT32, ScriptedEventLog> logs_;
    std::vector<MeasuredEvent> events_;
    std::vector<UINT32> log_requests_;
};

}  // namespace fakefw
