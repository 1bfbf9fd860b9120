// The kernel's device tree and the hand-off that ends in the kernel.
#pragma once

#include "lib/byte_order.h"
#include "zimg/efi.h"

namespace zimg {

// Size of the working tree handed to the kernel.
constexpr uint64_t WORKING_TREE_SIZE = 0x200000;

constexpr EFI_GUID EFI_DTB_TABLE_GUID = {0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

// Builds the device tree, leaves boot services and enters the kernel. Returns only on failure:
// EFI_LOAD_ERROR, or the status of the runtime-map buffer request.
[[nodiscard]] EFI_STATUS hand_off_to_kernel(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                            uint64_t kernel_image_base, char* command_line);

// The firmware's device tree when it is published and its header is sound; *size then receives
// its totalsize. NULL otherwise (size untouched).
const void* find_firmware_device_tree(uint64_t* size);

// Sets a property whose name is given with its length. libfdt offers only the NUL-terminated
// form, so name[namelen] must be the name's terminator.
[[nodiscard]] int fdt_setprop_namelen(void* fdt, int node, const char* name, int namelen, const void* value,
                                      int length);

}  // namespace zimg
