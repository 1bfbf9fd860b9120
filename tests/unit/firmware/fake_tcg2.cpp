#include "firmware/fake_tcg2.h"

#include <cstring>

#include "firmware/service.h"

namespace fakefw {

namespace {
FakeTcg2* model(EFI_TCG2_PROTOCOL* This) {
    struct Instance {
        EFI_TCG2_PROTOCOL proto;
        FakeTcg2* self;
    };
    return reinterpret_cast<Instance*>(This)->self;
}
}  // namespace

FakeTcg2::FakeTcg2(FakeFirmware& fw, EFI_HANDLE handle) {
    inst_.self = this;
    capability.Size = sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY);
    capability.StructureVersion = {1, 1};
    capability.ProtocolVersion = {1, 1};
    capability.SupportedEventLogs = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 | EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    capability.TPMPresentFlag = 1;
    EFI_TCG2_PROTOCOL& p = inst_.proto;
    p.GetCapability = [](EFI_TCG2_PROTOCOL* This, EFI_TCG2_BOOT_SERVICE_CAPABILITY* cap) -> EFI_STATUS {
        FAKEFW_ENTER("TCG2.GetCapability");
        if (!cap) return EFI_INVALID_PARAMETER;
        *cap = model(This)->capability;
        return EFI_SUCCESS;
    };
    p.GetEventLog = [](EFI_TCG2_PROTOCOL* This, EFI_TCG2_EVENT_LOG_FORMAT format, EFI_PHYSICAL_ADDRESS* location,
                       EFI_PHYSICAL_ADDRESS* last, BOOLEAN* truncated) -> EFI_STATUS {
        FAKEFW_ENTER("TCG2.GetEventLog");
        FakeTcg2* self = model(This);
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
    p.HashLogExtendEvent = [](EFI_TCG2_PROTOCOL* This, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                              EFI_TCG2_EVENT* event) -> EFI_STATUS {
        FAKEFW_ENTER("TCG2.HashLogExtendEvent");
        FakeTcg2* self = model(This);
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
    p.SubmitCommand = [](EFI_TCG2_PROTOCOL*, UINT32, UINT8*, UINT32, UINT8*) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("TCG2.SubmitCommand");
    };
    p.GetActivePcrBanks = [](EFI_TCG2_PROTOCOL*, UINT32*) -> EFI_STATUS { FAKEFW_UNSUPPORTED("TCG2.GetActivePcrBanks"); };
    p.SetActivePcrBanks = [](EFI_TCG2_PROTOCOL*, UINT32) -> EFI_STATUS { FAKEFW_UNSUPPORTED("TCG2.SetActivePcrBanks"); };
    p.GetResultOfSetActivePcrBanks = [](EFI_TCG2_PROTOCOL*, UINT32*, UINT32*) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("TCG2.GetResultOfSetActivePcrBanks");
    };
    fw.install(handle, EFI_TCG2_PROTOCOL::guid, &inst_.proto);
}

void FakeTcg2::set_log(EFI_TCG2_EVENT_LOG_FORMAT format, ScriptedEventLog log) { logs_[format] = std::move(log); }

EFI_PHYSICAL_ADDRESS FakeTcg2::log_address(EFI_TCG2_EVENT_LOG_FORMAT format) const {
    auto it = logs_.find(format);
    return it == logs_.end() ? 0 : reinterpret_cast<EFI_PHYSICAL_ADDRESS>(it->second.bytes.data());
}

}  // namespace fakefw
