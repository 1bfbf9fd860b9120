#include "core/entry.h"

#include "console/console.h"

namespace zimg {

EFI_SYSTEM_TABLE* system_table;

}  // namespace zimg

extern "C" EFI_STATUS boot_compressed_payload(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* table) {
    using namespace zimg;
    system_table = table;

    EFI_LOADED_IMAGE_PROTOCOL* loaded_image = nullptr;
    EFI_STATUS status = system_table->BootServices->HandleProtocol(
        image_handle, &EFI_LOADED_IMAGE_PROTOCOL::guid, reinterpret_cast<void**>(&loaded_image));
    if (status != EFI_SUCCESS) {
        (void)print_log_message(LOG_ERR "ERROR: Failed to locate parent's loaded image protocol\n");
        return status;
    }
    (void)print_log_message(LOG_WARN "WARNING: zimg stub started; its boot sequence ends here\n");
    return EFI_LOAD_ERROR;
}
