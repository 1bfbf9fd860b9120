#include "firmware/fake_cc_measurement.h"

#include <cstring>

#include "firmware/service.h"

namespace fakefw {

namespace {
FakeCcMeasurement* model(EFI_CC_MEASUREMENT_PROTOCOL* This) {
    struct Instance {
        EFI_CC_MEASUREMENT_PROTOCOL proto;
        FakeCcMeasurement* self;
    };
    return reinterpret_cast<Instance*>(This)->self;
}
}  // namespace

FakeCcMeasurement::FakeCcMeasurement(FakeFirmware& fw, EFI_HANDLE handle) {
    inst_.self = this;
    pcr_to_mr[0] = 1;
    for (UINT32 pcr = 1; pcr <= 7; ++pcr) pcr_to_mr[pcr] = 2;
    for (UINT32 pcr = 8; pcr <= 15; ++pcr) pcr_to_mr[pcr] = 3;
    EFI_CC_MEASUREMENT_PROTOCOL& p = inst_.proto;
    p.GetCapability = [](EFI_CC_MEASUREMENT_PROTOCOL*, EFI_CC_BOOT_SERVICE_CAPABILITY*) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("CC.GetCapability");
    };
    p.GetEventLog = [](EFI_CC_MEASUREMENT_PROTOCOL* This, EFI_CC_EVENT_LOG_FORMAT format,
                       EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last, BOOLEAN* truncated) -> EFI_STATUS {
        FAKEFW_ENTER("CC.GetEventLog");
        FakeCcMeasurement* self = model(This);
        self->log_requests_.push_back(format);
        auto it = self->logs_.find(format);
        if (it == self->logs_.end()) return EFI_INVALID_PARAMETER;
        const ScriptedEventLog& log = it->second;
        if (log.status != EFI_SUCCESS) return log.status;
        auto base = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(log.bytes.data());
        if (location) *location = log.no_location ? 0 : base;
        if (last) *last = log.no_last_entry ? 0 : base + log.last_entry_offset;
        if (truncated) *truncated = log.truncated;
        return EFI_SUCCESS;
    };
    p.HashLogExtendEvent = [](EFI_CC_MEASUREMENT_PROTOCOL* This, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                              UINT64 size, EFI_CC_EVENT* event) -> EFI_STATUS {
        FAKEFW_ENTER("CC.HashLogExtendEvent");
        FakeCcMeasurement* self = model(This);
        MeasuredEvent m{flags, data, size, {}};
        if (event) {
            UINT32 record_size;
            std::memcpy(&record_size, event, 4);
            auto* b = reinterpret_cast<const uint8_t*>(event);
            m.record.assign(b, b + record_size);
        }
        self->events_.push_back(std::move(m));
        if (!event) return EFI_INVALID_PARAMETER;
        return self->extend_status;
    };
    p.MapPcrToMrIndex = [](EFI_CC_MEASUREMENT_PROTOCOL* This, UINT32 pcr, EFI_CC_MR_INDEX* mr) -> EFI_STATUS {
        FAKEFW_ENTER("CC.MapPcrToMrIndex");
        FakeCcMeasurement* self = model(This);
        self->mapped_pcrs_.push_back(pcr);
        if (self->map_status != EFI_SUCCESS) return self->map_status;
        auto it = self->pcr_to_mr.find(pcr);
        if (!mr || it == self->pcr_to_mr.end()) return EFI_INVALID_PARAMETER;
        std::memcpy(mr, &it->second, sizeof *mr);  // the field may be unaligned (packed header)
        return EFI_SUCCESS;
    };
    fw.install(handle, EFI_CC_MEASUREMENT_PROTOCOL::guid, &inst_.proto);
}

void FakeCcMeasurement::set_log(EFI_CC_EVENT_LOG_FORMAT format, ScriptedEventLog log) {
    logs_[format] = std::move(log);
}

EFI_PHYSICAL_ADDRESS FakeCcMeasurement::log_address(EFI_CC_EVENT_LOG_FORMAT format) const {
    auto it = logs_.find(format);
    return it == logs_.end() ? 0 : reinterpret_cast<EFI_PHYSICAL_ADDRESS>(it->second.bytes.data());
}

}  // namespace fakefw
