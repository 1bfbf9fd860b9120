// Runtime Services beyond the variable store: SetVirtualAddressMap records what it was given;
// time, capsules and reset have no model.
#include "firmware/service.h"

namespace fakefw {

// Fills the Runtime Services table with entries that do no real work. SetVirtualAddressMap stores
// its arguments and returns the status kept in virtual_map_status_, and the others note their name
// in unsupported_. An injected status from FAKEFW_ENTER returns before either kind of record is
// made.
void FakeFirmware::install_runtime_services() {
    rt_.GetTime = [](EFI_TIME*, EFI_TIME_CAPABILITIES*) -> EFI_STATUS { FAKEFW_UNSUPPORTED("GetTime"); };
    rt_.SetTime = [](EFI_TIME*) -> EFI_STATUS { FAKEFW_UNSUPPORTED("SetTime"); };
    rt_.GetWakeupTime = [](BOOLEAN*, BOOLEAN*, EFI_TIME*) -> EFI_STATUS { FAKEFW_UNSUPPORTED("GetWakeupTime"); };
    rt_.SetWakeupTime = [](BOOLEAN, EFI_TIME*) -> EFI_STATUS { FAKEFW_UNSUPPORTED("SetWakeupTime"); };
    rt_.SetVirtualAddressMap = [](UINTN size, UINTN dsize, UINT32 dver, EFI_MEMORY_DESCRIPTOR* map) -> EFI_STATUS {
        FAKEFW_ENTER("SetVirtualAddressMap");
        // Keeps the caller's pointer beside a byte copy, so the contents can be examined even if
        // the caller later changes the map. The copy stays empty for a null map or zero size.
        VirtualMapCall call{size, dsize, dver, {}, map};
        if (map && size) {
            auto* p = reinterpret_cast<const uint8_t*>(map);
            call.map.assign(p, p + size);
        }
        fw().virtual_map_calls_.push_back(std::move(call));
        return fw().virtual_map_status_;
    };
    rt_.ConvertPointer = [](UINTN, VOID**) -> EFI_STATUS { FAKEFW_UNSUPPORTED("ConvertPointer"); };
    rt_.GetNextHighMonotonicCount = [](UINT32*) -> EFI_STATUS { FAKEFW_UNSUPPORTED("GetNextHighMonotonicCount"); };
    rt_.ResetSystem = [](EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*) {
        FAKEFW_ENTER_VOID("ResetSystem");
        // Recorded by hand, because FAKEFW_UNSUPPORTED returns a status and this service returns
        // nothing.
        fw().unsupported_.push_back("ResetSystem");
    };
    rt_.UpdateCapsule = [](EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("UpdateCapsule");
    };
    rt_.QueryCapsuleCapabilities = [](EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("QueryCapsuleCapabilities");
    };
}

}  // namespace fakefw
