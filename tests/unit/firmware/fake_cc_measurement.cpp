/*
 * Maps PCR numbers to measurement register indexes and passes event-log and extend calls on to the
 * inherited recorder. The constructor fills the default mapping and the protocol's function
 * pointers, then installs the protocol on the given handle. Each callback that needs state gets
 * back to its object by casting This to Instance, which works because proto is the first member
 * and self is set before installation.
 */
#include "firmware/fake_cc_measurement.h"

#include <cstring>

#include "firmware/service.h"

namespace fakefw {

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
        return serve("CC.GetEventLog",
                     [&] { return model(This)->answer_event_log(format, location, last, truncated); });
    };
    p.HashLogExtendEvent = [](EFI_CC_MEASUREMENT_PROTOCOL* This, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                              UINT64 size, EFI_CC_EVENT* event) -> EFI_STATUS {
        FAKEFW_ENTER("CC.HashLogExtendEvent");
        return model(This)->record_extend(flags, data, size, event);
    };
    p.MapPcrToMrIndex = [](EFI_CC_MEASUREMENT_PROTOCOL* This, UINT32 pcr, EFI_CC_MR_INDEX* mr) -> EFI_STATUS {
        FAKEFW_ENTER("CC.MapPcrToMrIndex");
        FakeCcMeasurement* self = model(This);
        // Recorded before the status and lookup checks, so mapped_pcrs() also lists requests that
        // are then refused.
        self->mapped_pcrs_.push_back(pcr);
        if (self->map_status != EFI_SUCCESS) return self->map_status;
        auto it = self->pcr_to_mr.find(pcr);
        if (!mr || it == self->pcr_to_mr.end()) return EFI_INVALID_PARAMETER;
        std::memcpy(mr, &it->second, sizeof *mr);  // the field may be unaligned (packed header)
        return EFI_SUCCESS;
    };
    fw.install(handle, EFI_CC_MEASUREMENT_PROTOCOL::guid, &inst_.proto);
}

}  // namespace fakefw
