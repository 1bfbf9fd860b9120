#include "firmware/fake_tcg2.h"

#include "firmware/service.h"

namespace fakefw {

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
        return serve("TCG2.GetEventLog",
                     [&] { return model(This)->answer_event_log(format, location, last, truncated); });
    };
    p.HashLogExtendEvent = [](EFI_TCG2_PROTOCOL* This, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                              EFI_TCG2_EVENT* event) -> EFI_STATUS {
        FAKEFW_ENTER("TCG2.HashLogExtendEvent");
        return model(This)->record_extend(flags, data, size, event);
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

}  // namespace fakefw
