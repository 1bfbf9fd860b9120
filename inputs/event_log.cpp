// The event-log table: where the firmware's log lies, how many bytes it takes up to the end of
// its last event, and how many bytes of events the final-events table already holds.
#include "inputs/event_log.h"

#include "console/console.h"
#include "core/entry.h"
#include "core/memory.h"
#include "core/services.h"
#include "lib/byte_order.h"
#include "lib/strings.h"
#include "zimg/protocols/cc_measurement.h"
#include "zimg/protocols/tcg2.h"

namespace zimg {

namespace {

// TCG 1.2 event (TCG_PCR_EVENT).
constexpr uint32_t pcr_event_event_size_offset = 28;
constexpr uint32_t pcr_event_header_size = 32;
// The TCG Spec ID event that opens a crypto-agile log, inside a TCG 1.2 event.
constexpr uint32_t EV_NO_ACTION = 3;
constexpr uint32_t spec_id_signature_offset = 32;
constexpr uint32_t spec_id_algorithm_count_offset = 56;
constexpr uint32_t spec_id_algorithms_offset = 60;
constexpr uint8_t spec_id_signature[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ',
                                           'E', 'v', 'e', 'n', 't', '0', '3', '\0'};
// Crypto-agile event (TCG_PCR_EVENT2).
constexpr uint32_t pcr_event2_digest_count_offset = 8;
constexpr uint32_t pcr_event2_digests_offset = 12;
// Final-events table.
constexpr uint32_t final_events_count_offset = 8;
constexpr uint32_t final_events_offset = 16;

bool spec_id_event_is_valid(const uint8_t* spec) {
    if (read_little_endian_u32(spec) != 0 || read_little_endian_u32(spec + 4) != EV_NO_ACTION) return false;
    for (uint32_t i = 0; i < 20; ++i)
        if (spec[8 + i] != 0) return false;
    return memcmp(spec + spec_id_signature_offset, spec_id_signature, sizeof(spec_id_signature)) == 0;
}

// The size of a crypto-agile event, its digests sized by the TCG Spec ID event given as spec; 0
// when that is not a Spec ID event, the event's digests do not match its algorithms, or the event is empty.
uint32_t crypto_agile_event_size(const uint8_t* event, const uint8_t* spec) {
    if (!spec_id_event_is_valid(spec)) return 0;
    const uint32_t algorithm_count = read_little_endian_u32(spec + spec_id_algorithm_count_offset);
    if (algorithm_count == 0 || algorithm_count != read_little_endian_u32(event + pcr_event2_digest_count_offset)) return 0;

    const uint8_t* algorithms = spec + spec_id_algorithms_offset;
    const uint8_t* position = event + pcr_event2_digests_offset;
    for (uint32_t digest = 0; digest < algorithm_count; ++digest) {
        const uint16_t algorithm = read_little_endian_u16(position);
        uint32_t entry = 0;
        while (entry < algorithm_count && read_little_endian_u16(algorithms + 4 * entry) != algorithm) ++entry;
        if (entry == algorithm_count) return 0;
        position += 2 + read_little_endian_u16(algorithms + 4 * entry + 2);
    }
    const uint32_t event_size = read_little_endian_u32(position);
    if (read_little_endian_u32(event + 4) == 0 && event_size == 0) return 0;
    return static_cast<uint32_t>(position - event) + 4 + event_size;
}

// Bytes of the events that the final-events table holds, walked until an event that does not
// size up.
uint32_t count_final_event_bytes(const uint8_t* table, const uint8_t* spec) {
    const uint64_t number_of_events = read_little_endian_u64(table + final_events_count_offset);
    const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(number_of_events));
    if (number_of_events == 0 || count < 1) return 0;
    uint32_t sum = 0;
    for (int32_t index = 0; index < count; ++index) {
        const uint32_t size = crypto_agile_event_size(table + final_events_offset + sum, spec);
        if (size == 0) break;
        sum += size;
    }
    return sum;
}

struct firmware_event_log {
    uint64_t location;
    uint64_t last_entry;
    uint8_t format;
    const uint8_t* final_events;
};

// Asks TCG2 for its log (crypto-agile, else TCG 1.2), or, only without TCG2, the
// confidential-computing protocol; false when neither gives a log.
bool find_firmware_event_log(firmware_event_log* log) {
    BOOLEAN truncated = 0;
    if (EFI_TCG2_PROTOCOL* tcg2 = find_protocol<EFI_TCG2_PROTOCOL>()) {
        EFI_STATUS status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &log->location,
                                              &log->last_entry, &truncated);
        if (status == EFI_SUCCESS && log->location != 0) {
            log->format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
            log->final_events = static_cast<const uint8_t*>(find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
            return true;
        }
        status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &log->location, &log->last_entry,
                                   &truncated);
        if (status != EFI_SUCCESS) return false;
        log->format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        log->final_events = nullptr;
        return log->location != 0;
    }

    EFI_CC_MEASUREMENT_PROTOCOL* cc = find_protocol<EFI_CC_MEASUREMENT_PROTOCOL>();
    if (cc == nullptr) return false;
    EFI_STATUS status =
        cc->GetEventLog(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &log->location, &log->last_entry, &truncated);
    log->format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    log->final_events = static_cast<const uint8_t*>(find_configuration_table(EFI_CC_FINAL_EVENTS_TABLE_GUID));
    return status == EFI_SUCCESS && log->location != 0;
}

// Bytes from the log's first event to the end of its last; an empty crypto-agile last event
// (or one that does not size up) is left out. False for a last entry below the first: its
// span wraps, to near 2^64 or, behind a large last event, to a small size that would copy
// whatever lies at the location as the log.
bool event_log_size(const firmware_event_log& log, uint64_t* size) {
    *size = 0;
    if (log.last_entry == 0) return true;
    if (log.last_entry < log.location) return false;
    const uint8_t* first = reinterpret_cast<const uint8_t*>(log.location);
    const uint8_t* last = reinterpret_cast<const uint8_t*>(log.last_entry);
    const uint64_t span = log.last_entry - log.location;
    if (log.format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
        *size = span + pcr_event_header_size + read_little_endian_u32(last + pcr_event_event_size_offset);
    else
        *size = span + crypto_agile_event_size(last, first);
    return true;
}

}  // namespace

void publish_event_log() {
    firmware_event_log log = {0, 0, 0, nullptr};
    if (!find_firmware_event_log(&log)) return;
    uint64_t log_size = 0;
    const bool sized = event_log_size(log, &log_size);

    EFI_BOOT_SERVICES* boot = system_table->BootServices;
    event_log_table* table = nullptr;
    // The record ends in three zero bytes behind the log.
    const uint64_t table_size = log_size + sizeof(event_log_table) + 3;
    // A log without a size, or one whose record size would wrap to a small block, gets none.
    if (!sized || table_size < log_size ||
        boot->AllocatePool(EfiACPIReclaimMemory, table_size, reinterpret_cast<void**>(&table)) != EFI_SUCCESS) {
        (void)print_log_message(LOG_ERR "ERROR: Unable to allocate memory for event log\n");
        return;
    }
    const uint32_t final_events_bytes =
        log.final_events != nullptr
            ? count_final_event_bytes(log.final_events, reinterpret_cast<const uint8_t*>(log.location))
            : 0;

    (void)memset(table, 0, table_size);
    table->log_size = static_cast<uint32_t>(log_size);
    table->final_events_bytes = final_events_bytes;
    table->log_format = log.format;
    (void)memmove(table->log_data, reinterpret_cast<const void*>(log.location), log_size);
    if (boot->InstallConfigurationTable(&EVENT_LOG_TABLE_GUID, table) != EFI_SUCCESS) (void)boot->FreePool(table);
}

}  // namespace zimg
