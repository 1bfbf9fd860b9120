// Builders for measured-boot event logs in the TCG PC Client formats, for scripting
// GetEventLog and the final-events tables. All fields little-endian and packed.
#pragma once

#include <cstdint>
#include <vector>

namespace fakefw::event_log {

struct Algorithm {
    uint16_t id;           // e.g. 0x0004 SHA-1, 0x000b SHA-256
    uint16_t digest_size;  // 20, 32, ...
};

// A TCG 1.2 event (TCG_PCR_EVENT): PCR, type, 20-byte SHA-1 digest, size, data.
std::vector<uint8_t> pcr_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& data,
                               uint8_t digest_fill = 0);
// The first event of a crypto-agile log: a TCG 1.2 event (PCR 0, EV_NO_ACTION 3, zero digest)
// carrying the "Spec ID Event03" structure with the given algorithms.
std::vector<uint8_t> spec_id_event(const std::vector<Algorithm>& algorithms);
// A crypto-agile event (TCG_PCR_EVENT2) with one digest per algorithm (filled with digest_fill).
std::vector<uint8_t> pcr_event2(uint32_t pcr, uint32_t type, const std::vector<Algorithm>& algorithms,
                                const std::vector<uint8_t>& data, uint8_t digest_fill = 0x11);
// A final-events table: Version u64 1, NumberOfEvents, then the events.
std::vector<uint8_t> final_events_table(uint64_t number_of_events, const std::vector<std::vector<uint8_t>>& events);
// Concatenates events; *last_offset receives the offset of the last one.
std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& events, uint64_t* last_offset = nullptr);

}  // namespace fakefw::event_log
