// After boot services: the runtime virtual map and the jump into the kernel.
#pragma once

#include "handoff/exit_boot_services.h"
#include "zimg/efi.h"

namespace zimg {

// Moves the runtime services to the layout of the exit callback unless no_virtual_map is set;
// when SetVirtualAddressMap fails, every runtime descriptor of the published map reads all
// ones. Nothing is logged: the console went with boot services.
void set_runtime_virtual_map(const exit_context* context, UINTN descriptor_size, UINT32 descriptor_version);

// Offset of the kernel's entry point in the inflated image.
uint64_t get_kernel_entry_offset();

// Enters the kernel at its first byte with the device tree in the first argument.
[[noreturn]] void branch_to_kernel(uint64_t kernel_image_base, uint64_t device_tree);

}  // namespace zimg
