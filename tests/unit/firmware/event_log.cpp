/*
 * Assembles event-log records as plain byte vectors. The put helpers append integers low byte
 * first whatever the host's byte order, and the builders append field after field, so no struct
 * padding can slip in. spec_id_event wraps its payload with pcr_event, while concat and
 * final_events_table join records that are already built.
 */
#include "firmware/event_log.h"

#include <cstring>

namespace fakefw::event_log {

namespace {
void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
}  // namespace

std::vector<uint8_t> pcr_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& data, uint8_t digest_fill) {
    std::vector<uint8_t> e;
    put32(e, pcr);
    put32(e, type);
    // The digest is always 20 bytes here, so the data starts at offset 32 (4 + 4 + 20 + 4).
    e.insert(e.end(), 20, digest_fill);
    put32(e, static_cast<uint32_t>(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

std::vector<uint8_t> spec_id_event(const std::vector<Algorithm>& algorithms) {
    std::vector<uint8_t> d;
    // The 15 characters and the terminating NUL fill the 16-byte field exactly.
    const char signature[16] = "Spec ID Event03";
    d.insert(d.end(), signature, signature + 16);
    put32(d, 0);  // platformClass
    d.push_back(0);  // specVersionMinor
    d.push_back(2);  // specVersionMajor
    d.push_back(0);  // specErrata
    d.push_back(2);  // uintnSize (64-bit)
    put32(d, static_cast<uint32_t>(algorithms.size()));
    for (const Algorithm& a : algorithms) {
        put16(d, a.id);
        put16(d, a.digest_size);
    }
    d.push_back(0);  // vendorInfoSize
    return pcr_event(0, 3, d, 0);
}

std::vector<uint8_t> pcr_event2(uint32_t pcr, uint32_t type, const std::vector<Algorithm>& algorithms,
                                const std::vector<uint8_t>& data, uint8_t digest_fill) {
    std::vector<uint8_t> e;
    put32(e, pcr);
    put32(e, type);
    put32(e, static_cast<uint32_t>(algorithms.size()));
    // Digests carry no length of their own; a reader takes the sizes from the Spec ID event, so
    // pass both builders the same algorithms. Sizes 20 and 32 give 2 + 20 + 2 + 32 = 56 bytes.
    for (const Algorithm& a : algorithms) {
        put16(e, a.id);
        e.insert(e.end(), a.digest_size, digest_fill);
    }
    put32(e, static_cast<uint32_t>(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

std::vector<uint8_t> final_events_table(uint64_t number_of_events, const std::vector<std::vector<uint8_t>>& events) {
    std::vector<uint8_t> t;
    put32(t, 1);
    put32(t, 0);
    // The count is written as given and not checked against events.size().
    put32(t, static_cast<uint32_t>(number_of_events));
    put32(t, static_cast<uint32_t>(number_of_events >> 32));
    for (const auto& e : events) t.insert(t.end(), e.begin(), e.end());
    return t;
}

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& events, uint64_t* last_offset) {
    std::vector<uint8_t> out;
    for (const auto& e : events) {
        // Taken before the append, so it ends as the last event's start: sizes 32 and 40 give 32.
        // An empty list leaves *last_offset untouched.
        if (last_offset) *last_offset = out.size();
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

}  // namespace fakefw::event_log
