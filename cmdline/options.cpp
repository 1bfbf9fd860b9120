/*
 * Gives the option flags their storage and start values.
 */
#include "cmdline/options.h"

namespace zimg {

uint8_t kaslr_disabled;
// At 5, LOG_WARN (4) prints and LOG_INFO (6) is dropped.
int32_t console_log_level = 5;
uint8_t no_initrd;
int32_t mem_encrypt_request;
uint8_t no_chunk;
uint8_t no_virtual_map;
uint8_t no_soft_reserve;
uint8_t pci_dma_quiesce_requested;

}  // namespace zimg
