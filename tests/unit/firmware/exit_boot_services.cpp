// ExitBootServices: checks the map key; on success signals the exit events and clears what
// real firmware clears in the system table (Boot Services, the consoles and their handles).
#include "firmware/service.h"

namespace fakefw {

EFI_STATUS FakeFirmware::exit_boot_services(EFI_HANDLE image, UINTN key) {
    if (exited_) return EFI_INVALID_PARAMETER;
    if (image != image_handle_) return EFI_INVALID_PARAMETER;
    if (key != map_key_) return EFI_INVALID_PARAMETER;
    std::vector<Event*> notify;
    for (auto& [handle, e] : events_)
        if (e->type == EVT_SIGNAL_EXIT_BOOT_SERVICES && e->notify) notify.push_back(e.get());
    for (Event* e : notify) e->notify(e, e->context);
    exited_ = true;
    st_.BootServices = nullptr;
    st_.ConIn = nullptr;
    st_.ConsoleInHandle = nullptr;
    st_.ConOut = nullptr;
    st_.ConsoleOutHandle = nullptr;
    st_.StdErr = nullptr;
    st_.StandardErrorHandle = nullptr;
    st_.Hdr.CRC32 = 0;
    return EFI_SUCCESS;
}

void FakeFirmware::install_exit_services() {
    bs_.ExitBootServices = [](EFI_HANDLE image, UINTN key) -> EFI_STATUS {
        FAKEFW_ENTER("ExitBootServices");
        fw().exit_keys_.push_back(key);
        return fw().exit_boot_services(image, key);
    };
}

}  // namespace fakefw
