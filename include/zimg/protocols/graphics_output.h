// EFI_GRAPHICS_OUTPUT_PROTOCOL: display modes and the linear frame buffer.
#pragma once

#include "zimg/efi.h"

// Lets a caller list display modes, switch between them and draw, either through Blt or by writing
// to the frame buffer. The protocol's Mode pointer leads to the current state, whose Info gives
// resolution and pixel layout; QueryMode gives the same description for a mode without setting it.
// The masks here mark each colour's bits within a pixel and count only when PixelFormat is
// PixelBitMask.
struct EFI_PIXEL_BITMASK {
    UINT32 RedMask;
    UINT32 GreenMask;
    UINT32 BlueMask;
    UINT32 ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);

using EFI_GRAPHICS_PIXEL_FORMAT = UINT32;
constexpr EFI_GRAPHICS_PIXEL_FORMAT PixelRedGreenBlueReserved8BitPerColor = 0;
constexpr EFI_GRAPHICS_PIXEL_FORMAT PixelBlueGreenRedReserved8BitPerColor = 1;
constexpr EFI_GRAPHICS_PIXEL_FORMAT PixelBitMask = 2;
// There is no linear frame buffer to write to in this format, so drawing has to go through Blt.
constexpr EFI_GRAPHICS_PIXEL_FORMAT PixelBltOnly = 3;
constexpr EFI_GRAPHICS_PIXEL_FORMAT PixelFormatMax = 4;

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    UINT32 Version;
    UINT32 HorizontalResolution;
    UINT32 VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    // Row stride in pixels, which can exceed HorizontalResolution because of padding. With 32-bit
    // pixels and 1376 per line, row 2 starts at byte 2 * 1376 * 4 = 11008, even if only 1366 are
    // visible.
    UINT32 PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    UINT32 MaxMode;
    UINT32 Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
    UINTN SizeOfInfo;
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 40);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 24);

// This byte order holds for Blt buffers whatever the mode's PixelFormat; Blt converts to the
// screen's layout.
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
    UINT8 Blue;
    UINT8 Green;
    UINT8 Red;
    UINT8 Reserved;
};

using EFI_GRAPHICS_OUTPUT_BLT_OPERATION = UINT32;
constexpr EFI_GRAPHICS_OUTPUT_BLT_OPERATION EfiBltVideoFill = 0;
constexpr EFI_GRAPHICS_OUTPUT_BLT_OPERATION EfiBltVideoToBltBuffer = 1;
constexpr EFI_GRAPHICS_OUTPUT_BLT_OPERATION EfiBltBufferToVideo = 2;
constexpr EFI_GRAPHICS_OUTPUT_BLT_OPERATION EfiBltVideoToVideo = 3;
constexpr EFI_GRAPHICS_OUTPUT_BLT_OPERATION EfiGraphicsOutputBltOperationMax = 4;

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    static constexpr EFI_GUID guid = {0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
    // Mode numbers run from 0 to MaxMode - 1. The callee allocates Info, and the caller frees it
    // with FreePool.
    EFI_STATUS(EFIAPI* QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber, UINTN* SizeOfInfo,
                                  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info);
    // A mode change can alter the frame buffer's address, size and stride, so read them from Mode
    // again afterwards.
    EFI_STATUS(EFIAPI* SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber);
    // Delta is the length in bytes of one row of BltBuffer. Zero is enough only when the rows are
    // exactly Width pixels long and the rectangle starts at the buffer's origin.
    EFI_STATUS(EFIAPI* Blt)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                            EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                            UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 24);

// Marker protocol (no interface of its own) on the handle that is the console's output device.
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
