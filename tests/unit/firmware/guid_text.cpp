#include "firmware/guid_text.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace fakefw {

namespace {
uint64_t hex_field(const std::string& text, size_t at, size_t digits) {
    uint64_t value = 0;
    for (size_t i = at; i < at + digits; ++i) {
        char c = text[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else throw std::invalid_argument("not a GUID: " + text);
        // Each digit shifts the earlier ones up by four bits: "3F" gives 3, then 0x3F.
        value = value << 4 | static_cast<uint64_t>(d);
    }
    return value;
}
}  // namespace

EFI_GUID guid_from_text(const std::string& text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        throw std::invalid_argument("not a GUID: " + text);
    EFI_GUID g{};
    g.Data1 = static_cast<UINT32>(hex_field(text, 0, 8));
    g.Data2 = static_cast<UINT16>(hex_field(text, 9, 4));
    g.Data3 = static_cast<UINT16>(hex_field(text, 14, 4));
    // The last two groups are stored byte by byte in text order, so "8E3F" becomes 0x8E, 0x3F.
    g.Data4[0] = static_cast<UINT8>(hex_field(text, 19, 2));
    g.Data4[1] = static_cast<UINT8>(hex_field(text, 21, 2));
    for (size_t i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<UINT8>(hex_field(text, 24 + 2 * i, 2));
    return g;
}

std::string guid_to_text(const EFI_GUID& g) {
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// A bytewise comparison works because the GUID's fields fill its 16 bytes without padding.
bool same_guid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace fakefw
