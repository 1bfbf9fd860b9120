// Measurement of tagged events: the record handed to HashLogExtendEvent byte for byte, TCG2
// first, the CC measurement protocol as the fallback, and the failure paths.
#include <gtest/gtest.h>

#include <cstring>

#include "cmdline/options.h"
#include "core/entry.h"
#include "core/services.h"
#include "firmware/fake_firmware.h"
#include "firmware/service.h"
#include "zimg/protocols/cc_measurement.h"
#include "zimg/protocols/tcg2.h"

namespace {

using fakefw::FakeFirmware;

struct extend_call {
    uint64_t flags;
    uint64_t data;
    uint64_t length;
    std::vector<uint8_t> record;
    bool record_in_live_pool;
};

struct measurement_models {
    EFI_TCG2_PROTOCOL tcg2{};
    EFI_CC_MEASUREMENT_PROTOCOL cc{};
    uint32_t mr_index = 2;
    std::vector<uint32_t> mapped_pcrs;
    std::vector<extend_call> tcg2_calls;
    std::vector<extend_call> cc_calls;
};
measurement_models* models;

extend_call record_call(UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length, const void* event) {
    uint32_t size;
    std::memcpy(&size, event, 4);
    const auto* bytes = static_cast<const uint8_t*>(event);
    const auto* block = FakeFirmware::current->pool_block(event);
    return {flags, data, length, std::vector<uint8_t>(bytes, bytes + size), block && block->size == size};
}

EFI_STATUS EFIAPI tcg2_extend(EFI_TCG2_PROTOCOL*, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length,
                              EFI_TCG2_EVENT* event) {
    FAKEFW_ENTER("TCG2.HashLogExtendEvent");
    models->tcg2_calls.push_back(record_call(flags, data, length, event));
    return EFI_SUCCESS;
}
EFI_STATUS EFIAPI cc_extend(EFI_CC_MEASUREMENT_PROTOCOL*, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length,
                            EFI_CC_EVENT* event) {
    FAKEFW_ENTER("CC.HashLogExtendEvent");
    models->cc_calls.push_back(record_call(flags, data, length, event));
    return EFI_SUCCESS;
}
EFI_STATUS EFIAPI cc_map(EFI_CC_MEASUREMENT_PROTOCOL*, UINT32 pcr, EFI_CC_MR_INDEX* index) {
    FAKEFW_ENTER("CC.MapPcrToMrIndex");
    models->mapped_pcrs.push_back(pcr);
    *index = models->mr_index;
    return EFI_SUCCESS;
}

// The records as the firmware must receive them.
std::vector<uint8_t> expected_record(uint32_t register_index, uint32_t tag, const std::string& description) {
    std::vector<uint8_t> r;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    const uint32_t data_size = static_cast<uint32_t>(description.size() + 1);
    u32(26 + data_size);
    u32(14);
    r.push_back(1);
    r.push_back(0);
    u32(register_index);
    u32(6);
    u32(tag);
    u32(data_size);
    r.insert(r.end(), description.begin(), description.end());
    r.push_back(0);
    return r;
}

class MeasureTest : public ::testing::Test {
protected:
    void SetUp() override {
        zimg::system_table = fw.system_table();
        zimg::console_log_level = 5;
        instance.tcg2.HashLogExtendEvent = tcg2_extend;
        instance.cc.HashLogExtendEvent = cc_extend;
        instance.cc.MapPcrToMrIndex = cc_map;
        models = &instance;
    }
    void install_tcg2() { fw.install(nullptr, EFI_TCG2_PROTOCOL::guid, &instance.tcg2); }
    void install_cc() { fw.install(nullptr, EFI_CC_MEASUREMENT_PROTOCOL::guid, &instance.cc); }

    FakeFirmware fw;
    measurement_models instance;
    const uint8_t data[5] = {1, 2, 3, 4, 5};
};

TEST_F(MeasureTest, RamDiskRecordThroughTcg2) {
    install_tcg2();
    ASSERT_EQ(zimg::measure_into_event_log(data, sizeof(data), zimg::MEASURED_INITRD), EFI_SUCCESS);
    ASSERT_EQ(instance.tcg2_calls.size(), 1u);
    const extend_call& call = instance.tcg2_calls[0];
    EXPECT_EQ(call.flags, 0u);
    EXPECT_EQ(call.data, reinterpret_cast<uint64_t>(data));
    EXPECT_EQ(call.length, sizeof(data));
    const std::vector<uint8_t> head = {0x27, 0, 0, 0, 0x0E, 0, 0, 0, 0x01, 0, 0x09, 0, 0, 0,
                                       0x06, 0, 0, 0, 0xEC, 0x22, 0x3B, 0x8F, 0x0D, 0, 0, 0};
    ASSERT_EQ(call.record.size(), 39u);
    EXPECT_EQ(std::vector<uint8_t>(call.record.begin(), call.record.begin() + 26), head);
    EXPECT_EQ(call.record, expected_record(9, 0x8F3B22EC, "Vorna initrd"));
    // An EfiLoaderData pool block of exactly the record's size, freed after the call.
    EXPECT_TRUE(call.record_in_live_pool);
    EXPECT_EQ(fw.calls("AllocatePool"), 1u);
    EXPECT_EQ(fw.console_lines(), "");
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(MeasureTest, LoadOptionsRecordThroughTcg2) {
    install_tcg2();
    ASSERT_EQ(zimg::measure_into_event_log(data, 3, zimg::MEASURED_LOAD_OPTIONS), EFI_SUCCESS);
    ASSERT_EQ(instance.tcg2_calls.size(), 1u);
    EXPECT_EQ(instance.tcg2_calls[0].record.size(), 52u);
    EXPECT_EQ(instance.tcg2_calls[0].record, expected_record(9, 0x8F3B22ED, "LOADED_IMAGE::LoadOptions"));
    EXPECT_EQ(instance.tcg2_calls[0].length, 3u);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(MeasureTest, CcProtocolGetsTheRegisterItMapsPcr9To) {
    install_cc();
    ASSERT_EQ(zimg::measure_into_event_log(data, sizeof(data), zimg::MEASURED_INITRD), EFI_SUCCESS);
    EXPECT_EQ(instance.mapped_pcrs, std::vector<uint32_t>{9});
    ASSERT_EQ(instance.cc_calls.size(), 1u);
    EXPECT_EQ(instance.cc_calls[0].record, expected_record(2, 0x8F3B22EC, "Vorna initrd"));
    EXPECT_EQ(instance.cc_calls[0].record[10], 2);
    EXPECT_EQ(instance.cc_calls[0].flags, 0u);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(MeasureTest, BothProtocolsUseOnlyTcg2) {
    install_cc();
    install_tcg2();
    ASSERT_EQ(zimg::measure_into_event_log(data, sizeof(data), zimg::MEASURED_LOAD_OPTIONS), EFI_SUCCESS);
    EXPECT_EQ(instance.tcg2_calls.size(), 1u);
    EXPECT_TRUE(instance.cc_calls.empty());
    EXPECT_TRUE(instance.mapped_pcrs.empty());
    EXPECT_EQ(fw.calls("LocateProtocol"), 1u);
}

TEST_F(MeasureTest, NeitherProtocolIsUnsupportedInSilence) {
    EXPECT_EQ(zimg::measure_into_event_log(data, sizeof(data), zimg::MEASURED_INITRD), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.calls("AllocatePool"), 0u);
    EXPECT_EQ(fw.calls("LocateProtocol"), 2u);
    EXPECT_EQ(fw.console_lines(), "");
}

struct measure_failure {
    const char* name;
    bool tcg2;
    const char* service;
    EFI_STATUS status;
    uint32_t event;
    bool allocates;
    bool extends;
};

class MeasureFailureTest : public MeasureTest, public ::testing::WithParamInterface<measure_failure> {};

TEST_P(MeasureFailureTest, WarnsReturnsTheStatusAndFreesTheRecord) {
    const measure_failure& c = GetParam();
    c.tcg2 ? install_tcg2() : install_cc();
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

INSTANTIATE_TEST_SUITE_P(
    Failures, MeasureFailureTest,
    ::testing::Values(
        measure_failure{"Tcg2ExtendFails", true, "TCG2.HashLogExtendEvent", EFI_OUT_OF_RESOURCES, 1, true, true},
        measure_failure{"Tcg2PoolRefused", true, "AllocatePool", EFI_OUT_OF_RESOURCES, 0, true, false},
        measure_failure{"CcMappingFails", false, "CC.MapPcrToMrIndex", EFI_INVALID_PARAMETER, 0, false, false},
        measure_failure{"CcExtendFails", false, "CC.HashLogExtendEvent", EFI_DEVICE_ERROR, 1, true, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(MeasureTest, InterfaceCountsEvenWhenTheStatusSaysOtherwise) {
    // A firmware that hands out the interface with a failure status still gets the measurement.
    install_tcg2();
    fw.boot_services()->LocateProtocol = [](const EFI_GUID* guid, VOID*, VOID** iface) -> EFI_STATUS {
        *iface = std::memcmp(guid, &EFI_TCG2_PROTOCOL::guid, 16) == 0 ? &models->tcg2 : nullptr;
        return EFI_NOT_FOUND;
    };
    EXPECT_EQ(zimg::measure_into_event_log(data, sizeof(data), zimg::MEASURED_INITRD), EFI_SUCCESS);
    EXPECT_EQ(instance.tcg2_calls.size(), 1u);
}

}  // namespace
