// EFI_GRAPHICS_OUTPUT_PROTOCOL model with a list of modes, and the EDID protocols.
//
//     fakefw::FakeGop gop(fw, {{640, 480}, {800, 600}, {1024, 768}}, /*current=*/1);
//     gop.mark_console_out();             // EFI_CONSOLE_OUT_DEVICE_GUID on its handle
//     fakefw::install_edid_active(fw, gop.handle(), edid_bytes);
//
// QueryMode hands out a pool block (tracked: the caller frees it) with a copy of the mode's
// information; SetMode switches Mode->Mode, Mode->Info and the frame buffer. Per-mode refusals
// (refuse_query, refuse_set) and fw.fail() on "GOP.QueryMode" / "GOP.SetMode". Blt answers
// EFI_UNSUPPORTED. The frame buffer is symbolic: FrameBufferBase is `frame_buffer_base`, its
// size PixelsPerScanLine x height x 4 (0 for PixelBltOnly modes).
#pragma once

#include "firmware/fake_firmware.h"
#include "zimg/protocols/edid.h"
#include "zimg/protocols/graphics_output.h"

namespace fakefw {

struct GopMode {
    UINT32 width;
    UINT32 height;
    EFI_GRAPHICS_PIXEL_FORMAT format = PixelBlueGreenRedReserved8BitPerColor;
    EFI_PIXEL_BITMASK mask = {};
    UINT32 pixels_per_scan_line = 0;  // 0: the width
};

class FakeGop {
public:
    FakeGop(FakeFirmware& fw, std::vector<GopMode> modes, UINT32 current = 0, EFI_HANDLE handle = nullptr);
    FakeGop(const FakeGop&) = delete;
    FakeGop& operator=(const FakeGop&) = delete;

    void mark_console_out();
    void refuse_query(UINT32 mode, EFI_STATUS status) { query_refusals_[mode] = status; }
    void refuse_set(UINT32 mode, EFI_STATUS status) { set_refusals_[mode] = status; }
    // Switches the current mode without a SetMode call.
    void select(UINT32 mode);

    EFI_PHYSICAL_ADDRESS frame_buffer_base = 0x80000000;
    // SetMode calls, by mode number, in order (refused ones included).
    const std::vector<UINT32>& set_mode_calls() const { return set_mode_calls_; }
    EFI_HANDLE handle() const { return handle_; }
    EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol() { return &inst_.proto; }
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode() { return &mode_; }

private:
    struct Instance {
        EFI_GRAPHICS_OUTPUT_PROTOCOL proto;
        FakeGop* self;
    };
    static FakeGop* model(EFI_GRAPHICS_OUTPUT_PROTOCOL* This) { return reinterpret_cast<Instance*>(This)->self; }
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_of(UINT32 mode) const;
    FakeFirmware& fw_;
    Instance inst_{};
    std::vector<GopMode> modes_;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current_info_{};
    std::map<UINT32, EFI_STATUS> query_refusals_, set_refusals_;
    std::vector<UINT32> set_mode_calls_;
    EFI_HANDLE handle_;
};

// EDID protocols on a handle; the bytes are copied and live as long as the firmware.
EFI_EDID_ACTIVE_PROTOCOL* install_edid_active(FakeFirmware& fw, EFI_HANDLE handle, const std::vector<uint8_t>& edid);
EFI_EDID_DISCOVERED_PROTOCOL* install_edid_discovered(FakeFirmware& fw, EFI_HANDLE handle,
                                                      const std::vector<uint8_t>& edid);

}  // namespace fakefw
