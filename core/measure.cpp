// Measurement of tagged events into PCR 9: through the TPM's TCG2 protocol, or on a
// confidential-computing guest without one, into the measurement register the firmware maps
// PCR 9 to. The firmware hashes the data, extends the register and logs the event.
#include "console/console.h"
#include "core/entry.h"
#include "core/memory.h"
#include "core/services.h"
#include "zimg/protocols/cc_measurement.h"
#include "zimg/protocols/tcg2.h"

namespace zimg {

namespace {

constexpr uint32_t MEASUREMENT_PCR = 9;
constexpr uint32_t EV_EVENT_TAG = 6;

struct measurement_event_entry {
    uint32_t pcr_index;
    uint32_t event_tag;
    uint32_t description_size;  // bytes of description that go into the event, NUL included
    char description[52];
};

constexpr measurement_event_entry measurement_event_table[] = {
    {MEASUREMENT_PCR, 0x8F3B22EC, 13, "Vorna initrd"},
    {MEASUREMENT_PCR, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};
static_assert(sizeof(measurement_event_table) / sizeof(measurement_event_table[0]) == 2);
static_assert(measurement_event_table[MEASURED_INITRD].description[12] == 0);
static_assert(measurement_event_table[MEASURED_LOAD_OPTIONS].description[25] == 0);

// EFI_TCG2_EVENT (the same layout as EFI_CC_EVENT) carrying a TCG_PCClientTaggedEvent: the
// wire format handed to HashLogExtendEvent, packed and little-endian.
struct __attribute__((packed)) tagged_event_record {
    uint32_t size;  // the whole record
    uint32_t header_size;
    uint16_t header_version;
    uint32_t pcr_index;  // MrIndex through the CC protocol
    uint32_t event_type;
    uint32_t tagged_event_id;
    uint32_t tagged_event_data_size;
    uint8_t tagged_event_data[];
};
static_assert(sizeof(tagged_event_record) == 26);
static_assert(__builtin_offsetof(tagged_event_record, header_size) == 4);
static_assert(__builtin_offsetof(tagged_event_record, header_version) == 8);
static_assert(__builtin_offsetof(tagged_event_record, pcr_index) == 10);
static_assert(__builtin_offsetof(tagged_event_record, event_type) == 14);
static_assert(__builtin_offsetof(tagged_event_record, tagged_event_id) == 18);
static_assert(__builtin_offsetof(tagged_event_record, tagged_event_data_size) == 22);
static_assert(__builtin_offsetof(tagged_event_record, tagged_event_data) == 26);
// The event header of the UEFI structures: 14 bytes from HeaderSize to EventType.
constexpr uint32_t EVENT_HEADER_SIZE = 14;
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == EVENT_HEADER_SIZE && sizeof(EFI_CC_EVENT_HEADER) == EVENT_HEADER_SIZE);
static_assert(sizeof(tagged_event_record) + measurement_event_table[MEASURED_INITRD].description_size == 39);
static_assert(sizeof(tagged_event_record) + measurement_event_table[MEASURED_LOAD_OPTIONS].description_size == 52);

void warn_measurement_failed(uint32_t event_index, EFI_STATUS status) {
    print_log_message(LOG_WARN "WARNING: Failed to measure data for event %d: 0x%lx\n", static_cast<int>(event_index),
                      status);
}

}  // namespace

EFI_STATUS measure_into_event_log(const void* data, uint64_t size, uint32_t event_index) {
    EFI_BOOT_SERVICES* boot = system_table->BootServices;
    const measurement_event_entry& entry = measurement_event_table[event_index];
    const uint32_t record_size = sizeof(tagged_event_record) + entry.description_size;

    // A protocol counts as present when an interface came back, whatever the status said.
    EFI_TCG2_PROTOCOL* tcg2 = nullptr;
    EFI_CC_MEASUREMENT_PROTOCOL* cc = nullptr;
    uint32_t register_index = MEASUREMENT_PCR;
    (void)locate_protocol(&tcg2);
    if (!tcg2) {
        (void)locate_protocol(&cc);
        if (!cc) return EFI_UNSUPPORTED;
        EFI_STATUS status = cc->MapPcrToMrIndex(cc, MEASUREMENT_PCR, &register_index);
        if (status != EFI_SUCCESS) {
            warn_measurement_failed(event_index, status);
            return status;
        }
    }

    tagged_event_record* record = nullptr;
    EFI_STATUS status = boot->AllocatePool(EfiLoaderData, record_size, reinterpret_cast<void**>(&record));
    if (status != EFI_SUCCESS) {
        warn_measurement_failed(event_index, status);
        return status;
    }
    record->size = record_size;
    record->header_size = EVENT_HEADER_SIZE;
    record->header_version = 1;
    record->pcr_index = register_index;
    record->event_type = EV_EVENT_TAG;
    record->tagged_event_id = entry.event_tag;
    record->tagged_event_data_size = entry.description_size;
    memmove(record->tagged_event_data, entry.description, entry.description_size);

    // Flags 0: the data is hashed as it is, the register extended and the event logged.
    const EFI_PHYSICAL_ADDRESS address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(data);
    if (tcg2) {
        status = tcg2->HashLogExtendEvent(tcg2, 0, address, size, reinterpret_cast<EFI_TCG2_EVENT*>(record));
    } else {
        status = cc->HashLogExtendEvent(cc, 0, address, size, reinterpret_cast<EFI_CC_EVENT*>(record));
    }
    if (status != EFI_SUCCESS) warn_measurement_failed(event_index, status);

    (void)boot->FreePool(record);
    return status;
}

}  // namespace zimg
