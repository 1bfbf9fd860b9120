// EFI_TCG2_PROTOCOL model. Installed on a new handle at construction.
//
// HashLogExtendEvent records each call (flags, data pointer and size, and the event record's
// bytes, Size of them) and answers `extend_status`. GetEventLog answers what set_log() scripted
// for that format (EFI_INVALID_PARAMETER for a format never scripted). Members count as
// "TCG2.<member>" and can be failed with fw.fail(). Other members answer EFI_UNSUPPORTED.
#pragma once

#include "firmware/fake_firmware.h"
#include "zimg/protocols/tcg2.h"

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

class FakeTcg2 {
public:
    explicit FakeTcg2(FakeFirmware& fw, EFI_HANDLE handle = nullptr);
    FakeTcg2(const FakeTcg2&) = delete;
    FakeTcg2& operator=(const FakeTcg2&) = delete;

    void set_log(EFI_TCG2_EVENT_LOG_FORMAT format, ScriptedEventLog log);
    // Address of the first byte of the scripted log of that format (0 when none).
    EFI_PHYSICAL_ADDRESS log_address(EFI_TCG2_EVENT_LOG_FORMAT format) const;

    EFI_STATUS extend_status = EFI_SUCCESS;
    EFI_TCG2_BOOT_SERVICE_CAPABILITY capability{};

    const std::vector<MeasuredEvent>& events() const { return events_; }
    // GetEventLog formats asked for, in order.
    const std::vector<EFI_TCG2_EVENT_LOG_FORMAT>& log_requests() const { return log_requests_; }
    EFI_TCG2_PROTOCOL* protocol() { return &inst_.proto; }

private:
    struct Instance {
        EFI_TCG2_PROTOCOL proto;
        FakeTcg2* self;
    };
    Instance inst_{};
    std::map<EFI_TCG2_EVENT_LOG_FORMAT, ScriptedEventLog> logs_;
    std::vector<MeasuredEvent> events_;
    std::vector<EFI_TCG2_EVENT_LOG_FORMAT> log_requests_;
};

}  // namespace fakefw
