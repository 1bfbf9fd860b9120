/*
 * Keeps scripted event logs by format and records the measurement calls made against them. Log
 * addresses point straight into the stored bytes, so replacing a format's log with set_log() can
 * invalidate addresses given out before.
 */
#include "firmware/fake_measurement.h"

#include <cstring>

namespace fakefw {

void MeasurementRecorder::set_log(UINT32 format, ScriptedEventLog log) { logs_[format] = std::move(log); }

EFI_PHYSICAL_ADDRESS MeasurementRecorder::log_address(UINT32 format) const {
    auto it = logs_.find(format);
    return it == logs_.end() ? 0 : reinterpret_cast<EFI_PHYSICAL_ADDRESS>(it->second.bytes.data());
}

EFI_STATUS MeasurementRecorder::answer_event_log(UINT32 format, EFI_PHYSICAL_ADDRESS* location,
                                                 EFI_PHYSICAL_ADDRESS* last, BOOLEAN* truncated) {
    log_requests_.push_back(format);
    auto it = logs_.find(format);
    if (it == logs_.end()) return EFI_INVALID_PARAMETER;
    const ScriptedEventLog& log = it->second;
    // A scripted failure returns before any output is written.
    if (log.status != EFI_SUCCESS) return log.status;
    auto base = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(log.bytes.data());
    if (location) *location = log.no_location ? 0 : base;
    // The offset is added to the real base even when no_location reports a location of 0.
    if (last) *last = log.no_last_entry ? 0 : base + log.last_entry_offset;
    if (truncated) *truncated = log.truncated;
    return EFI_SUCCESS;
}

EFI_STATUS MeasurementRecorder::record_extend(UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                                              const void* event) {
    MeasuredEvent m{flags, data, size, {}};
    if (event) {
        UINT32 record_size;
        // Copied with memcpy because the record need not be aligned for a UINT32.
        std::memcpy(&record_size, event, 4);
        auto* b = static_cast<const uint8_t*>(event);
        m.record.assign(b, b + record_size);
    }
    // A null event is still recorded, with an empty record, before it is refused.
    events_.push_back(std::move(m));
    if (!event) return EFI_INVALID_PARAMETER;
    return extend_status;
}

}  // namespace fakefw
