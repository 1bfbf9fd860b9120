// Measurement of tagged events: the record handed to HashLogExtendEvent byte for byte, TCG2
// first, the CC measurement protocol as the fallback, and the failure paths.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "case_name.h"
#include "cmdline/options.h"
#include "core/entry.h"
#include "core/services.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_cc_measurement.h"
#include "firmware/fake_tcg2.h"
#include "stub_test.h"

namespace {

// The records as the firmware must receive them.
std::vector<uint8_t> expected_record(uint32_t register_index, uint32_t tag, const std::string& description) {
    // The record is built byte by byte because its 32-bit register index sits at offset 10. A
    // plain C++ struct would put padding in front of it.
    std::vector<uint8_t> r;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // The closing zero byte counts as event data. "Vorna initrd" has 12 characters and gives 13.
    const uint32_t data_size = static_cast<uint32_t>(description.size() + 1);
    // Total size: 4 bytes for this field, 14 for the event header and 8 for tag and data length
    // make 26, then the text. For the initrd that is 26 + 13 = 39.
    u32(26 + data_size);
    // Header size: its own 4 bytes, 2 for the version, 4 for the register index and 4 for the
    // event type.
    u32(14);
    // Version 1 as a 16-bit little-endian number, hence the zero byte that follows.
    r.push_back(1);
    r.push_back(0);
    u32(register_index);
    // Event type 6 is EV_EVENT_TAG in the TCG event log: the data starts with a tag and a length.
    u32(6);
    u32(tag);
    u32(data_size);
    r.insert(r.end(), description.begin(), description.end());
    r.push_back(0);
    return r;
}

class MeasureTest : public StubTest {
protected:
    // The record must be an EfiLoaderData pool block of exactly its size while the firmware
    // reads it.
    void expect_record_in_pool(const char* service) {
        // The check has to run from inside the service call, since the record is freed before
        // measure_into_event_log returns. It must therefore be set up before the measurement.
        fw.before(service, 1, [this] {
            const auto blocks = fw.pool_blocks();
            // The record must be the one pool block alive at this moment. A failed ASSERT leaves
            // just this lambda, which is enough to protect the access to blocks[0].
            ASSERT_EQ(blocks.size(), 1u);
            uint32_t size;
            // The first field of the record is its total size, so it must equal the size of the
            // pool block that holds it.
            std::memcpy(&size, blocks[0].address, 4);
            EXPECT_EQ(blocks[0].size, size);
            EXPECT_EQ(blocks[0].type, EfiLoaderData);
        });
    }

    const uint8_t data[5] = {1, 2, 3, 4, 5};
};

TEST_F(MeasureTest, RamDiskRecordThroughTcg2) {
    fakefw::FakeTcg2 tcg2(fw);
    expect_record_in_pool("TCG2.HashLogExtendEvent");
    ASSERT_EQ(zimg::measure_into_event_log(data, sizeof(data), zimg::MEASURED_INITRD), EFI_SUCCESS);
    ASSERT_EQ(tcg2.events().size(), 1u);
    const fakefw::MeasuredEvent& event = tcg2.events()[0];
    EXPECT_EQ(event.flags, 0u);
    // The firmware is given the address of the caller's data. The bytes to hash are not copied
    // into the record.
    EXPECT_EQ(event.data, reinterpret_cast<uint64_t>(data));
    EXPECT_EQ(event.data_size, sizeof(data));
    // Written out by hand so that expected_record is checked too and not just trusted. 0x27 is the
    // total of 39, 0x0E the header size, 0x09 the register, EC 22 3B 8F the tag and 0x0D the text
    // length with its zero byte.
    const std::vector<uint8_t> head = {0x27, 0, 0, 0, 0x0E, 0, 0, 0, 0x01, 0, 0x09, 0, 0, 0,
                                       0x06, 0, 0, 0, 0xEC, 0x22, 0x3B, 0x8F, 0x0D, 0, 0, 0};
    ASSERT_EQ(event.record.size(), 39u);
    EXPECT_EQ(std::vector<uint8_t>(event.record.begin(), event.record.begin() + 26), head);
    EXPECT_EQ(event.record, expected_record(9, 0x8F3B22EC, "Vorna initrd"));
    EXPECT_EQ(fw.console_lines(), "");
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(MeasureTest, LoadOptionsRecordThroughTcg2) {
    fakefw::FakeTcg2 tcg2(fw);
    expect_record_in_pool("TCG2.HashLogExtendEvent");
    ASSERT_EQ(zimg::measure_into_event_log(data, 3, zimg::MEASURED_LOAD_OPTIONS), EFI_SUCCESS);
    ASSERT_EQ(tcg2.events().size(), 1u);
    // "LOADED_IMAGE::LoadOptions" has 25 characters, 26 with the zero byte, and 26 + 26 = 52.
    EXPECT_EQ(tcg2.events()[0].record.size(), 52u);
    EXPECT_EQ(tcg2.events()[0].record, expected_record(9, 0x8F3B22ED, "LOADED_IMAGE::LoadOptions"));
    EXPECT_EQ(tcg2.events()[0].data_size, 3u);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(MeasureTest, CcProtocolGetsTheRegisterItMapsPcr9To) {
    fakefw::FakeCcMeasurement cc(fw);
    // Any number other than 9 serves, as it shows that the mapped register ends up in the record
    // and not the PCR itself.
    cc.pcr_to_mr[9] = 2;
    expect_record_in_pool("CC.HashLogExtendEvent");
    ASSERT_EQ(zimg::measure_into_event_log(data, sizeof(data), zimg::MEASURED_INITRD), EFI_SUCCESS);
    // The mapping is asked for once, and for PCR 9.
    EXPECT_EQ(cc.mapped_pcrs(), std::vector<UINT32>{9});
    ASSERT_EQ(cc.events().size(), 1u);
    EXPECT_EQ(cc.events()[0].record, expected_record(2, 0x8F3B22EC, "Vorna initrd"));
    // Offset 10 is the low byte of the register index: 4 bytes of total size, 4 of header size and
    // 2 of version come before it.
    EXPECT_EQ(cc.events()[0].record[10], 2);
    EXPECT_EQ(cc.events()[0].flags, 0u);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(MeasureTest, BothProtocolsUseOnlyTcg2) {
    fakefw::FakeCcMeasurement cc(fw);
    fakefw::FakeTcg2 tcg2(fw);
    ASSERT_EQ(zimg::measure_into_event_log(data, sizeof(data), zimg::MEASURED_LOAD_OPTIONS), EFI_SUCCESS);
    EXPECT_EQ(tcg2.events().size(), 1u);
    EXPECT_TRUE(cc.events().empty());
    EXPECT_TRUE(cc.mapped_pcrs().empty());
    // One lookup is enough: once TCG2 is found, the CC protocol is not even searched for.
    EXPECT_EQ(fw.calls("LocateProtocol"), 1u);
}

TEST_F(MeasureTest, NeitherProtocolIsUnsupportedInSilence) {
    EXPECT_EQ(zimg::measure_into_event_log(data, sizeof(data), zimg::MEASURED_INITRD), EFI_UNSUPPORTED);
    // The record is not allocated until a protocol has been found, so there is nothing to free on
    // this path.
    EXPECT_EQ(fw.calls("AllocatePool"), 0u);
    EXPECT_EQ(fw.calls("LocateProtocol"), 2u);
    EXPECT_EQ(fw.console_lines(), "");
}

// One failing service and what must be seen afterwards. The tcg2 field picks which of the two
// protocols is installed; the last two fields say whether the pool and the extend service are
// called.
struct measure_failure {
    const char* name;
    bool tcg2;
    const char* service;
    EFI_STATUS status;
    uint32_t event;
    // True when AllocatePool is called, even if that call is the one refused, because the fake
    // counts attempts.
    bool allocates;
    bool extends;
};

void PrintTo(const measure_failure& c, std::ostream* os) { *os << c.name; }

class MeasureFailureTest : public MeasureTest, public ::testing::WithParamInterface<measure_failure> {};

TEST_P(MeasureFailureTest, WarnsReturnsTheStatusAndFreesTheRecord) {
    const measure_failure& c = GetParam();
    // The fakes are held by pointers so that just one of them is created. They are declared
    // outside the branches because the chosen one must live until the measurement is done.
    std::unique_ptr<fakefw::FakeTcg2> tcg2;
    std::unique_ptr<fakefw::FakeCcMeasurement> cc;
    if (c.tcg2)
        tcg2 = std::make_unique<fakefw::FakeTcg2>(fw);
    else
        cc = std::make_unique<fakefw::FakeCcMeasurement>(fw);
    // Fails the first call of the named service.
    fw.fail(c.service, 1, c.status);
    EXPECT_EQ(zimg::measure_into_event_log(data, sizeof(data), c.event), c.status);
    char expected[128];
    std::snprintf(expected, sizeof(expected), "EFI stub: WARNING: Failed to measure data for event %u: 0x%llx\n",
                  c.event, static_cast<unsigned long long>(c.status));
    EXPECT_EQ(fw.console_lines(), expected);
    EXPECT_EQ(fw.calls("AllocatePool"), c.allocates ? 1u : 0u);
    EXPECT_EQ(fw.calls(c.tcg2 ? "TCG2.HashLogExtendEvent" : "CC.HashLogExtendEvent"), c.extends ? 1u : 0u);
    EXPECT_EQ(fw.leak_report(), "");
}

// CcMappingFails expects neither an allocation nor an extend call, because the register is mapped
// before the record is built.
INSTANTIATE_TEST_SUITE_P(
    Failures, MeasureFailureTest,
    ::testing::Values(
        measure_failure{"Tcg2ExtendFails", true, "TCG2.HashLogExtendEvent", EFI_OUT_OF_RESOURCES, 1, true, true},
        measure_failure{"Tcg2PoolRefused", true, "AllocatePool", EFI_OUT_OF_RESOURCES, 0, true, false},
        measure_failure{"CcMappingFails", false, "CC.MapPcrToMrIndex", EFI_INVALID_PARAMETER, 0, false, false},
        measure_failure{"CcExtendFails", false, "CC.HashLogExtendEvent", EFI_DEVICE_ERROR, 1, true, true}),
    case_name<measure_failure>);

TEST_F(MeasureTest, InterfaceCountsEvenWhenTheStatusSaysOtherwise) {
    // A firmware that hands out the interface with a failure status still gets the measurement.
    static fakefw::FakeTcg2* tcg2_model;
    fakefw::FakeTcg2 tcg2(fw);
    tcg2_model = &tcg2;
    // Overwrites the entry in the service table directly, because the usual failure injection
    // would not also hand out an interface.
    fw.boot_services()->LocateProtocol = [](const EFI_GUID* guid, VOID*, VOID** iface) -> EFI_STATUS {
        *iface = std::memcmp(guid, &EFI_TCG2_PROTOCOL::guid, 16) == 0 ? tcg2_model->protocol() : nullptr;
        return EFI_NOT_FOUND;
    };
    // Success here means that the code goes by the interface pointer and not by the status of
    // LocateProtocol.
    EXPECT_EQ(zimg::measure_into_event_log(data, sizeof(data), zimg::MEASURED_INITRD), EFI_SUCCESS);
    EXPECT_EQ(tcg2.events().size(), 1u);
}

}  // namespace
