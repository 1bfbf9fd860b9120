// SMBIOS strings, the first record of a type, and the processor check that decides whether the
// runtime services move to a virtual map.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "case_name.h"
#include "cmdline/options.h"
#include "core/entry.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_smbios.h"
#include "inputs/smbios.h"
#include "stub_test.h"

namespace {

// A record of the given formatted length (header included) followed by its string set; the set
// of no strings is two NULs, as SMBIOS writes it.
std::vector<uint8_t> smbios_record(uint8_t type, uint8_t length, const std::vector<std::string>& strings) {
    // The length must be at least 4, since the four header bytes are written into this area
    // without a check.
    std::vector<uint8_t> record(length, 0);
    record[0] = type;
    record[1] = length;
    // The record's handle, 0x1234, low byte first.
    record[2] = 0x34;
    record[3] = 0x12;
    for (const std::string& s : strings) {
        record.insert(record.end(), s.begin(), s.end());
        record.push_back(0);
    }
    // With strings, the last one's own NUL is the first of the two that end the set: {"ab"}
    // becomes a, b, 0, 0. An empty set has no such NUL, so it is added here.
    if (strings.empty()) record.push_back(0);
    record.push_back(0);
    return record;
}

struct string_case {
    const char* name;
    std::vector<std::string> strings;
    uint8_t number;
    const char* expected;  // nullptr: no string
};
void PrintTo(const string_case& c, std::ostream* os) { *os << c.name; }

// The set {"first", "second"} is stored as first, NUL, second, NUL, NUL. Number 3 lands on the
// closing NUL and reads as "", while number 4 would lie behind it and gives nullptr. With no
// strings the same happens one step earlier: number 1 is "" and number 2 is nullptr.
const string_case string_cases[] = {
    {"number 0 gives the first string", {"first", "second"}, 0, "first"},
    {"number 1", {"first", "second"}, 1, "first"},
    {"number 2", {"first", "second"}, 2, "second"},
    {"one past the last is the closing empty string", {"first", "second"}, 3, ""},
    {"two past the last", {"first", "second"}, 4, nullptr},
    {"single string, number 1", {"only"}, 1, "only"},
    {"single string, number 2", {"only"}, 2, ""},
    {"single string, number 3", {"only"}, 3, nullptr},
    {"no strings, number 1 is the empty first string", {}, 1, ""},
    {"no strings, number 2", {}, 2, nullptr},
    {"number 255 far past the set", {"a", "b"}, 255, nullptr},
};

class smbios_string_test : public ::testing::TestWithParam<string_case> {};

// The lookup takes the address of the number byte and not its value, so the number is placed
// inside the record, at offset 16 of the 0x30-byte formatted area.
TEST_P(smbios_string_test, WalksTheStringSet) {
    const string_case& c = GetParam();
    std::vector<uint8_t> record = smbios_record(4, 0x30, c.strings);
    record[16] = c.number;
    const char* found = zimg::lookup_smbios_string(record.data(), record.data() + 16);
    if (c.expected == nullptr) {
        EXPECT_EQ(found, nullptr);
    } else {
        // ASSERT ends the test here, so the text and range checks are not made on a null pointer.
        ASSERT_NE(found, nullptr);
        EXPECT_STREQ(found, c.expected);
        // The string lies inside the record's own string set.
        EXPECT_GE(found, reinterpret_cast<const char*>(record.data() + 0x30));
        // The closing empty string still passes: for {"first", "second"} the record is 48 + 6 + 7
        // + 1 = 62 bytes long and number 3 points at offset 61.
        EXPECT_LT(found, reinterpret_cast<const char*>(record.data() + record.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(strings, smbios_string_test, ::testing::ValuesIn(string_cases), case_name<string_case>);

// The number itself is a usable one, so the null result comes from the missing record alone.
TEST(smbios_string, NoRecordGivesNoString) {
    const uint8_t number = 1;
    EXPECT_EQ(zimg::lookup_smbios_string(nullptr, &number), nullptr);
}

TEST(smbios_string, StringsStartBehindTheFormattedArea) {
    // The formatted area's own bytes are never read as strings, whatever its length.
    std::vector<uint8_t> record = smbios_record(1, 0x1b, {"vendor"});
    // Fills offsets 4 to 26 with a non-zero byte, so a search that began too early would return a
    // run of x. The header is spared because its length byte tells where the strings begin.
    std::memset(record.data() + 4, 'x', 0x1b - 4);
    // Must follow the fill, which would otherwise leave 'x', 120, as the string number.
    record[4] = 1;
    EXPECT_STREQ(zimg::lookup_smbios_string(record.data(), record.data() + 4), "vendor");
}

class platform_check_test : public StubTest {
protected:
    void TearDown() override {
        expect_no_leaks();
        StubTest::TearDown();
    }
};

// SetUp leaves no_virtual_map at 0, so the 1 seen here was set by the check. A missing protocol is
// not reported as an error.
TEST_F(platform_check_test, NoSmbiosProtocolCountsAsUnlisted) {
    EXPECT_EQ(zimg::find_first_smbios_record(4), nullptr);
    EXPECT_EQ(zimg::apply_virtual_map_platform_quirk(), EFI_SUCCESS);
    EXPECT_EQ(zimg::no_virtual_map, 1);
    EXPECT_EQ(fw.console_lines(), "");
}

// Unlike the test above, a handle does carry the protocol, but its interface pointer is null and
// must not be followed.
TEST_F(platform_check_test, SmbiosFoundWithoutAnInterfaceCountsAsAbsent) {
    (void)fw.install(fw.new_handle(), EFI_SMBIOS_PROTOCOL::guid, nullptr);
    EXPECT_EQ(zimg::find_first_smbios_record(4), nullptr);
    EXPECT_EQ(zimg::apply_virtual_map_platform_quirk(), EFI_SUCCESS);
    EXPECT_EQ(zimg::no_virtual_map, 1);
}

// A Processor Information record: the ID word at offset 8, the version's string number at 16.
std::vector<uint8_t> processor_area(uint32_t id, uint8_t version_number) {
    // The area starts behind the 4-byte header, so each record offset is reduced by 4. The whole
    // record is 0x2a bytes, which leaves 38 here.
    std::vector<uint8_t> area(0x2a - 4, 0);
    // Low byte first: 0x0A160001 is stored as 01 00 16 0A in area[4] to area[7].
    for (int i = 0; i < 4; ++i) area[8 - 4 + i] = static_cast<uint8_t>(id >> (8 * i));
    area[16 - 4] = version_number;
    return area;
}

constexpr const char* altra = "Ampere(TM) Altra(TM) Processor";
constexpr const char* warning_line = "EFI stub: WARNING: Working around broken SetVirtualAddressMap()\n";

// listed true means the flag is left alone and the warning printed; false means the flag becomes 1
// and the console stays empty.
struct processor_case {
    const char* name;
    uint32_t id;
    std::vector<std::string> strings;
    uint8_t version_number;
    bool listed;
};
void PrintTo(const processor_case& c, std::ostream* os) { *os << c.name; }

// The ID rows show the mask: 0x0A16FFF1 without bits 4 to 15 is 0x0A160001 and matches, while
// 0x0A170001 keeps its 17 and does not. The text rows use ID 0 so that only the version string can
// match, and it is compared as a prefix: "eMAG 8180" is listed, "eMA" is not. Version number 3 on
// a single string finds no string at all, which must count as no match.
const processor_case processor_cases[] = {
    {"first ID", 0x0A160001, {"Other"}, 1, true},
    {"second ID", 0x0A160002, {"Other"}, 1, true},
    {"bits 4 to 15 are masked", 0x0A16FFF1, {"Other"}, 1, true},
    {"bits 16 to 31 count", 0x0A170001, {"Other"}, 1, false},
    {"bits 0 to 3 count", 0x0A160003, {"Other"}, 1, false},
    {"the ID alone decides, without a version string", 0x0A160001, {}, 9, true},
    {"Altra version", 0, {"Vendor", altra}, 2, true},
    {"Altra text with more behind it", 0, {std::string(altra) + " Max 80 cores"}, 1, true},
    {"Altra text differing in its last byte", 0, {"Ampere(TM) Altra(TM) Processos"}, 1, false},
    {"Altra text differing in its first byte", 0, {"ampere(TM) Altra(TM) Processor"}, 1, false},
    {"Altra text cut short", 0, {"Ampere(TM) Altra(TM) Process"}, 1, false},
    {"eMAG version", 0, {"eMAG 8180"}, 1, true},
    {"eMAG alone", 0, {"eMAG"}, 1, true},
    {"three letters of eMAG", 0, {"eMA"}, 1, false},
    {"version number 0 compares the first string", 0, {"eMAG", "Other"}, 0, true},
    {"version past the string set", 0, {"eMAG"}, 3, false},
    {"empty version string", 0, {"eMAG"}, 2, false},
    {"other processor", 0x000D0C10, {"Cortex-A72"}, 1, false},
};

class platform_check_cases : public platform_check_test, public ::testing::WithParamInterface<processor_case> {};

// The third record would be listed by its ID and by its text, so a search that went past the first
// processor record would fail the unlisted cases.
TEST_P(platform_check_cases, SetsTheFlagUnlessListed) {
    const processor_case& c = GetParam();
    fakefw::FakeSmbios smbios(fw);
    smbios.add(1, std::vector<uint8_t>(0x1b - 4, 0), {"eMAG"});  // a system record is not the processor's
    smbios.add(4, processor_area(c.id, c.version_number), c.strings);
    smbios.add(4, processor_area(0x0A160001, 1), {altra});  // only the first processor record counts

    // Both start values are needed: 0 shows that a listed processor does not set the flag, 1 that
    // it does not clear it either.
    for (uint8_t initial : {0, 1}) {
        // Without this the second pass would find the first pass's warning as well.
        fw.clear_console();
        zimg::no_virtual_map = initial;
        EXPECT_EQ(zimg::apply_virtual_map_platform_quirk(), EFI_SUCCESS);
        // A listed processor keeps what the command line gave ("novamap" still holds there).
        EXPECT_EQ(zimg::no_virtual_map, c.listed ? initial : 1) << "initial " << int(initial);
        EXPECT_EQ(fw.console_lines(), c.listed ? warning_line : "");
    }
}

INSTANTIATE_TEST_SUITE_P(processors, platform_check_cases, ::testing::ValuesIn(processor_cases),
                         case_name<processor_case>);

// The pointer must be the very record that add returned, so a copy or the second type 4 record
// would fail. Type 17 was not added and gives nullptr.
TEST_F(platform_check_test, FindsTheFirstRecordOfTheType) {
    fakefw::FakeSmbios smbios(fw);
    smbios.add(1, std::vector<uint8_t>(0x1b - 4, 0), {"system"});
    EFI_SMBIOS_TABLE_HEADER* first = smbios.add(4, processor_area(1, 1), {"first"});
    smbios.add(4, processor_area(2, 1), {"second"});
    EXPECT_EQ(zimg::find_first_smbios_record(4), reinterpret_cast<const uint8_t*>(first));
    EXPECT_EQ(zimg::find_first_smbios_record(17), nullptr);
}

// The system record carries the Altra text, so a check that ignored the record type would print
// the warning and leave the flag at 0.
TEST_F(platform_check_test, NoProcessorRecordCountsAsUnlisted) {
    fakefw::FakeSmbios smbios(fw);
    smbios.add(1, std::vector<uint8_t>(0x1b - 4, 0), {altra});
    EXPECT_EQ(zimg::apply_virtual_map_platform_quirk(), EFI_SUCCESS);
    EXPECT_EQ(zimg::no_virtual_map, 1);
    EXPECT_EQ(fw.console_lines(), "");
}

// The record would be listed if it were read. The flag at 1 and the silent console show that the
// error ended the search, and the caller still gets EFI_SUCCESS.
TEST_F(platform_check_test, FailingGetNextCountsAsUnlisted) {
    fakefw::FakeSmbios smbios(fw);
    smbios.add(4, processor_area(0x0A160001, 1), {altra});
    fw.fail("Smbios.GetNext", 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(zimg::apply_virtual_map_platform_quirk(), EFI_SUCCESS);
    EXPECT_EQ(zimg::no_virtual_map, 1);
    EXPECT_EQ(fw.console_lines(), "");
}

TEST_F(platform_check_test, AskedFromTheFirstRecordForTheProcessorType) {
    fakefw::FakeSmbios smbios(fw);
    smbios.add(4, processor_area(0, 1), {"x"});
    // Both start at values other than the expected ones, so the test also fails if the hook is not
    // called.
    uint8_t type = 0;
    EFI_SMBIOS_HANDLE handle = 0;
    auto* protocol = smbios.protocol();
    // GetNext is a plain function pointer, so the lambda that replaces it cannot capture; statics
    // can be used without a capture. The two seen pointers refer to locals of this body and are
    // valid only while it runs.
    static EFI_STATUS(EFIAPI * firmware_get_next)(EFI_SMBIOS_PROTOCOL*, EFI_SMBIOS_HANDLE*, EFI_SMBIOS_TYPE*,
                                                  EFI_SMBIOS_TABLE_HEADER**, EFI_HANDLE*);
    static uint8_t* seen_type;
    static EFI_SMBIOS_HANDLE* seen_handle;
    firmware_get_next = protocol->GetNext;
    seen_type = &type;
    seen_handle = &handle;
    // The inputs are noted before the call is forwarded because GetNext writes the found record's
    // handle back through h.
    protocol->GetNext = [](EFI_SMBIOS_PROTOCOL* self, EFI_SMBIOS_HANDLE* h, EFI_SMBIOS_TYPE* t,
                           EFI_SMBIOS_TABLE_HEADER** record, EFI_HANDLE* producer) -> EFI_STATUS {
        *seen_type = *t;
        *seen_handle = *h;
        EXPECT_EQ(producer, nullptr);
        return firmware_get_next(self, h, t, record, producer);
    };
    (void)zimg::apply_virtual_map_platform_quirk();
    EXPECT_EQ(type, 4);
    EXPECT_EQ(handle, 0xFFFE);
}

}  // namespace
