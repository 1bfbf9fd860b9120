// The option flags: globals written by the option parser (and a few other steps), read by the
// rest of the boot. All zero when the image starts except console_log_level (5).
#pragma once

#include <stdint.h>

#include "cmdline/video_request.h"

namespace zimg {

extern uint8_t kaslr_disabled;
extern int32_t console_log_level;
extern uint8_t no_initrd;
extern int32_t mem_encrypt_request;
extern uint8_t no_chunk;
extern uint8_t no_virtual_map;
extern uint8_t no_soft_reserve;
extern uint8_t pci_dma_quiesce_requested;

}  // namespace zimg
