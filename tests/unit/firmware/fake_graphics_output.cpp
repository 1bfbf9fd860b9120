/*
 * Models a graphics output device for tests. The constructor fills a protocol table with
 * captureless lambdas and installs it on a handle; QueryMode and SetMode find their object again
 * through the instance that holds the table. The constructor and SetMode both change the current
 * mode through select(), which rewrites the mode block and information the protocol already points
 * to. The EDID installers work apart from that class and keep their bytes and protocol structs in
 * one process-wide list.
 */
#include "firmware/fake_graphics_output.h"

#include <cstring>
#include <list>
#include <stdexcept>

#include "firmware/service.h"

namespace fakefw {

FakeGop::FakeGop(FakeFirmware& fw, std::vector<GopMode> modes, UINT32 current, EFI_HANDLE handle)
    : fw_(fw), modes_(std::move(modes)) {
    // An empty mode list is accepted whatever current is; MaxMode is then 0 and select() is not
    // run.
    if (current >= modes_.size() && !modes_.empty()) throw std::invalid_argument("FakeGop: no such mode");
    inst_.self = this;
    EFI_GRAPHICS_OUTPUT_PROTOCOL& p = inst_.proto;
    p.QueryMode = [](EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 number, UINTN* size,
                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) -> EFI_STATUS {
        FAKEFW_ENTER("GOP.QueryMode");
        FakeGop* self = model(This);
        if (!size || !info || number >= self->modes_.size()) return EFI_INVALID_PARAMETER;
        auto it = self->query_refusals_.find(number);
        if (it != self->query_refusals_.end()) return it->second;
        void* block = nullptr;
        // The block comes from the firmware that fw() returns, and a failed allocation is passed
        // on with *size and *info unwritten.
        EFI_STATUS s = ::fakefw::fw().allocate_pool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), &block);
        if (s != EFI_SUCCESS) return s;
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mi = self->info_of(number);
        std::memcpy(block, &mi, sizeof mi);
        *size = sizeof mi;
        *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block);
        return EFI_SUCCESS;
    };
    p.SetMode = [](EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 number) -> EFI_STATUS {
        FAKEFW_ENTER("GOP.SetMode");
        FakeGop* self = model(This);
        self->set_mode_calls_.push_back(number);
        if (number >= self->modes_.size()) return EFI_UNSUPPORTED;
        auto it = self->set_refusals_.find(number);
        if (it != self->set_refusals_.end()) return it->second;
        self->select(number);
        return EFI_SUCCESS;
    };
    p.Blt = [](EFI_GRAPHICS_OUTPUT_PROTOCOL*, EFI_GRAPHICS_OUTPUT_BLT_PIXEL*, EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN,
               UINTN, UINTN, UINTN, UINTN, UINTN, UINTN) -> EFI_STATUS { FAKEFW_UNSUPPORTED("GOP.Blt"); };
    // Mode and Info point into this object, so later select() calls show through them without a
    // reinstall.
    p.Mode = &mode_;
    mode_.MaxMode = static_cast<UINT32>(modes_.size());
    mode_.Info = &current_info_;
    mode_.SizeOfInfo = sizeof current_info_;
    if (!modes_.empty()) select(current);
    handle_ = fw.install(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL::guid, &inst_.proto);
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION FakeGop::info_of(UINT32 number) const {
    // at() throws std::out_of_range for a bad number, which a direct select() call can hit;
    // QueryMode and SetMode check the number first.
    const GopMode& m = modes_.at(number);
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mi{};
    mi.Version = 0;
    mi.HorizontalResolution = m.width;
    mi.VerticalResolution = m.height;
    mi.PixelFormat = m.format;
    mi.PixelInformation = m.mask;
    mi.PixelsPerScanLine = m.pixels_per_scan_line ? m.pixels_per_scan_line : m.width;
    return mi;
}

void FakeGop::select(UINT32 number) {
    current_info_ = info_of(number);
    mode_.Mode = number;
    bool blt_only = current_info_.PixelFormat == PixelBltOnly;
    // frame_buffer_base is read here, so a new value shows only after the next select().
    mode_.FrameBufferBase = blt_only ? 0 : frame_buffer_base;
    // Multiplied as UINTN: an 800x600 mode with pixels_per_scan_line 0 gives 800 * 600 * 4 =
    // 1920000 bytes.
    mode_.FrameBufferSize = blt_only ? 0 : UINTN(current_info_.PixelsPerScanLine) * current_info_.VerticalResolution * 4;
}

void FakeGop::mark_console_out() { fw_.install(handle_, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr); }

namespace {
struct EdidStore {
    std::vector<uint8_t> bytes;
    EFI_EDID_ACTIVE_PROTOCOL active;
    EFI_EDID_DISCOVERED_PROTOCOL discovered;
};
// Kept for the life of the process: the stores are small and tests make few.
std::list<EdidStore>& edid_stores() {
    // List elements never move, so protocol pointers handed out earlier stay valid as more stores
    // are added; a vector could relocate them.
    static std::list<EdidStore> stores;
    return stores;
}
}  // namespace

EFI_EDID_ACTIVE_PROTOCOL* install_edid_active(FakeFirmware& fw, EFI_HANDLE handle, const std::vector<uint8_t>& edid) {
    EdidStore& s = edid_stores().emplace_back();
    s.bytes = edid;
    s.active.SizeOfEdid = static_cast<UINT32>(s.bytes.size());
    s.active.Edid = s.bytes.empty() ? nullptr : s.bytes.data();
    fw.install(handle, EFI_EDID_ACTIVE_PROTOCOL::guid, &s.active);
    return &s.active;
}

EFI_EDID_DISCOVERED_PROTOCOL* install_edid_discovered(FakeFirmware& fw, EFI_HANDLE handle,
                                                      const std::vector<uint8_t>& edid) {
    EdidStore& s = edid_stores().emplace_back();
    s.bytes = edid;
    // Size and pointer come from the stored copy, so the caller's vector may go away after the
    // call.
    s.discovered.SizeOfEdid = static_cast<UINT32>(s.bytes.size());
    s.discovered.Edid = s.bytes.empty() ? nullptr : s.bytes.data();
    fw.install(handle, EFI_EDID_DISCOVERED_PROTOCOL::guid, &s.discovered);
    return &s.discovered;
}

}  // namespace fakefw
