#include "core/entry.h"

namespace zimg {

EFI_SYSTEM_TABLE* system_table;

namespace {
// Until the console writer exists: one UTF-16 line straight to ConOut.
void say(const char16_t* text) {
    system_table->ConOut->OutputString(system_table->ConOut, const_cast<CHAR16*>(text));
}
}  // namespace

}  // namespace zimg

extern "C" EFI_STATUS boot_compressed_payload(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* table) {
    using namespace zimg;
    system_table = table;

    EFI_LOADED_IMAGE_PROTOCOL* loaded_image = nullptr;
    EFI_STATUS status = system_table->BootServices->HandleProtocol(
        image_handle, &EFI_LOADED_IMAGE_PROTOCOL::guid, reinterpret_cast<void**>(&loaded_image));
    if (status != EFI_SUCCESS) {
        say(u"EFI stub: ERROR: Failed to locate parent's loaded image protocol\r\n");
        return status;
    }
    say(u"EFI stub: zimg stub started\r\n");
    return EFI_LOAD_ERROR;
}
