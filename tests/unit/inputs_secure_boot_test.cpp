// The Secure Boot state from the firmware's variables: each outcome, the order of the reads
// and the one message a query may print.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "case_name.h"
#include "cmdline/options.h"
#include "core/entry.h"
#include "firmware/fake_firmware.h"
#include "inputs/secure_boot.h"
#include "stub_test.h"

namespace {

// MokSBStateRT is stored under this GUID and not under EFI_GLOBAL_VARIABLE like the other two. If
// the query looked elsewhere it would find no such variable, and "volatile MokSBStateRT 1" would
// come out enabled.
constexpr EFI_GUID mok_guid = {0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
// The two masks differ only in EFI_VARIABLE_NON_VOLATILE. That one bit separates "volatile
// MokSBStateRT 1", which disables, from "non-volatile MokSBStateRT 1", which is ignored.
constexpr uint32_t volatile_attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t stored_attributes = EFI_VARIABLE_NON_VOLATILE | volatile_attributes;

// Variable names in the order GetVariable was asked for them.
std::vector<std::string> reads;
// The fake's own GetVariable, kept at namespace scope because the recorder replaces a plain
// function pointer and gets no context argument to find it by.
EFI_STATUS(EFIAPI* firmware_get_variable)(const CHAR16*, const EFI_GUID*, UINT32*, UINTN*, VOID*);

// The name is logged before the call is forwarded, so a read that finds nothing is in the list
// too: "no SecureBoot variable" still expects {"SecureBoot"}. The arguments pass through
// unchanged, so the query sees the fake's own status, size and attributes.
EFI_STATUS EFIAPI record_get_variable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                      VOID* data) {
    reads.push_back(fakefw::to_utf8(name));
    return firmware_get_variable(name, guid, attributes, size, data);
}

// Used inside std::optional: nullopt means the variable is not created at all, which differs from
// one that exists with unusable contents. The length of data counts as well, since {1, 0} is a
// two-byte variable and not a 1.
struct stored_variable {
    uint32_t attributes;
    std::vector<uint8_t> data;
};

// The last two fields are compared whole, so one read too many or an extra message fails a case
// just as a missing one does. An empty expected_console means that nothing may be printed.
struct secure_boot_case {
    const char* name;
    std::optional<stored_variable> secure_boot;
    std::optional<stored_variable> setup_mode;
    std::optional<stored_variable> mok_state;
    zimg::secure_boot_state expected;
    std::vector<std::string> expected_reads;
    const char* expected_console;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name on a failure;
// without it the struct would be dumped as raw bytes.
void PrintTo(const secure_boot_case& c, std::ostream* os) { *os << c.name; }

// These vectors must stay above the table: cases copies them during its own dynamic
// initialisation, which runs from top to bottom within this source file.
const std::vector<std::string> all_three = {"SecureBoot", "SetupMode", "MokSBStateRT"};
const std::vector<std::string> first_two = {"SecureBoot", "SetupMode"};
const char* const enabled_line = "EFI stub: UEFI Secure Boot is enabled.\n";

// The rows follow the decision step by step. A missing SecureBoot is disabled and one of the wrong
// size unknown, both after one read. SecureBoot 0 or SetupMode exactly 1 gives disabled after two
// reads. Otherwise the third variable is read, and only a volatile, one-byte 1 there disables. So
// {1}, {0} and a volatile {1} give disabled, while a volatile {2} leaves it enabled.
const secure_boot_case cases[] = {
    {"no SecureBoot variable", std::nullopt, std::nullopt, std::nullopt, zimg::SECURE_BOOT_DISABLED, {"SecureBoot"}, ""},
    {"two-byte SecureBoot", stored_variable{stored_attributes, {1, 0}}, std::nullopt, std::nullopt,
     zimg::SECURE_BOOT_UNKNOWN, {"SecureBoot"}, "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n"},
    {"SecureBoot 0", stored_variable{stored_attributes, {0}}, stored_variable{stored_attributes, {0}}, std::nullopt,
     zimg::SECURE_BOOT_DISABLED, first_two, ""},
    {"SecureBoot 0 in setup mode", stored_variable{stored_attributes, {0}}, stored_variable{stored_attributes, {1}},
     std::nullopt, zimg::SECURE_BOOT_DISABLED, first_two, ""},
    {"setup mode", stored_variable{stored_attributes, {1}}, stored_variable{stored_attributes, {1}},
     stored_variable{volatile_attributes, {0}}, zimg::SECURE_BOOT_DISABLED, first_two, ""},
    {"SecureBoot 2 in setup mode", stored_variable{stored_attributes, {2}}, stored_variable{stored_attributes, {1}},
     std::nullopt, zimg::SECURE_BOOT_DISABLED, first_two, ""},
    {"user mode, no MokSBStateRT", stored_variable{stored_attributes, {1}}, stored_variable{stored_attributes, {0}},
     std::nullopt, zimg::SECURE_BOOT_ENABLED, all_three, enabled_line},
    {"SecureBoot 2 counts as on", stored_variable{stored_attributes, {2}}, stored_variable{stored_attributes, {0}},
     std::nullopt, zimg::SECURE_BOOT_ENABLED, all_three, enabled_line},
    {"no SetupMode", stored_variable{stored_attributes, {1}}, std::nullopt, std::nullopt, zimg::SECURE_BOOT_ENABLED,
     all_three, enabled_line},
    {"SetupMode 2", stored_variable{stored_attributes, {1}}, stored_variable{stored_attributes, {2}}, std::nullopt,
     zimg::SECURE_BOOT_ENABLED, all_three, enabled_line},
    {"two-byte SetupMode reads as 0", stored_variable{stored_attributes, {1}},
     stored_variable{stored_attributes, {1, 0}}, std::nullopt, zimg::SECURE_BOOT_ENABLED, all_three, enabled_line},
    {"volatile MokSBStateRT 1", stored_variable{stored_attributes, {1}}, stored_variable{stored_attributes, {0}},
     stored_variable{volatile_attributes, {1}}, zimg::SECURE_BOOT_DISABLED, all_three, ""},
    {"non-volatile MokSBStateRT 1", stored_variable{stored_attributes, {1}}, stored_variable{stored_attributes, {0}},
     stored_variable{stored_attributes, {1}}, zimg::SECURE_BOOT_ENABLED, all_three, enabled_line},
    {"MokSBStateRT 0", stored_variable{stored_attributes, {1}}, stored_variable{stored_attributes, {0}},
     stored_variable{volatile_attributes, {0}}, zimg::SECURE_BOOT_ENABLED, all_three, enabled_line},
    {"MokSBStateRT 2", stored_variable{stored_attributes, {1}}, stored_variable{stored_attributes, {0}},
     stored_variable{volatile_attributes, {2}}, zimg::SECURE_BOOT_ENABLED, all_three, enabled_line},
    {"two-byte MokSBStateRT", stored_variable{stored_attributes, {1}}, stored_variable{stored_attributes, {0}},
     stored_variable{volatile_attributes, {1, 0}}, zimg::SECURE_BOOT_ENABLED, all_three, enabled_line},
};

// StubTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class secure_boot_test : public StubTest, public ::testing::WithParamInterface<secure_boot_case> {
protected:
    secure_boot_test() : StubTest(10) {}  // every level prints, so the information line shows too
    void SetUp() override {
        StubTest::SetUp();
        // The list is a global that outlives the fixture, so names left by an earlier case would
        // otherwise stand in front of this one's.
        reads.clear();
        // Save first, then replace. In the other order the recorder would forward to itself
        // without end.
        firmware_get_variable = fw.runtime_services()->GetVariable;
        fw.runtime_services()->GetVariable = record_get_variable;
    }
    void TearDown() override {
        expect_no_leaks();
        StubTest::TearDown();
    }
};

TEST_P(secure_boot_test, ReadsTheVariablesInOrder) {
    const secure_boot_case& c = GetParam();
    if (c.secure_boot) fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot->attributes, c.secure_boot->data);
    if (c.setup_mode) fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode->attributes, c.setup_mode->data);
    if (c.mok_state) fw.set_variable(u"MokSBStateRT", mok_guid, c.mok_state->attributes, c.mok_state->data);

    // The query has to run before the checks below, because this call fills both the list of reads
    // and the console.
    EXPECT_EQ(zimg::query_secure_boot_state(), c.expected);
    EXPECT_EQ(reads, c.expected_reads);
    EXPECT_EQ(fw.console_lines(), c.expected_console);
    EXPECT_TRUE(fw.set_variable_calls().empty());  // nothing is written
}

INSTANTIATE_TEST_SUITE_P(variables, secure_boot_test, ::testing::ValuesIn(cases),
                         case_name<secure_boot_case>);

// The default threshold and the firmware's own GetVariable.
class secure_boot : public StubTest {};

// SecureBoot is present and holds 1, so the unknown state can come only from the injected error.
// Plain absence would have given disabled.
TEST_F(secure_boot, FailingReadsOtherThanAbsenceAreUnknown) {
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, stored_attributes, {1});
    fw.fail("GetVariable", 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(zimg::query_secure_boot_state(), zimg::SECURE_BOOT_UNKNOWN);
    // The error shows at the default threshold; the information line would not.
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n");
}

// The threshold affects only the printing: the state is enabled here just as in the table's cases,
// which run at 10.
TEST_F(secure_boot, EnabledLineIsHiddenAtTheDefaultThreshold) {
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, stored_attributes, {1});
    fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, stored_attributes, {0});
    // Checked first because an empty console proves nothing about the default if the threshold is
    // some other value.
    ASSERT_EQ(zimg::console_log_level, 5);
    EXPECT_EQ(zimg::query_secure_boot_state(), zimg::SECURE_BOOT_ENABLED);
    EXPECT_EQ(fw.console_lines(), "");
}

// Both checks are made at compile time, so a changed width or number stops the build. None of the
// three states is 0.
TEST_F(secure_boot, StateIsAWhole32BitValue) {
    static_assert(sizeof(zimg::secure_boot_state) == 4);
    static_assert(zimg::SECURE_BOOT_UNKNOWN == 1 && zimg::SECURE_BOOT_DISABLED == 2 && zimg::SECURE_BOOT_ENABLED == 3);
}

}  // namespace
