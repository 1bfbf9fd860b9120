// The firmware's measured-boot event log, copied for the kernel as the configuration table
// event_log_table.
#pragma once

#include "zimg/efi.h"

namespace zimg {

constexpr EFI_GUID EVENT_LOG_TABLE_GUID = {0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// Read by the kernel, so the layout is a format: packed, followed by log_size bytes of the log
// and three zero bytes.
struct __attribute__((packed)) event_log_table {
    uint32_t log_size;
    uint32_t final_events_bytes;
    uint8_t log_format;  // 1: TCG 1.2, 2: crypto-agile
    uint8_t log_data[];
};
static_assert(sizeof(event_log_table) == 9);
static_assert(offsetof(event_log_table, log_size) == 0);
static_assert(offsetof(event_log_table, final_events_bytes) == 4);
static_assert(offsetof(event_log_table, log_format) == 8);
static_assert(offsetof(event_log_table, log_data) == 9);

// Publishes the TCG2 (or, without one, the confidential-computing) event log. Optional: no
// outcome is passed on.
void publish_event_log();

}  // namespace zimg
