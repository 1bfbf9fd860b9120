// The event-log table: which protocol's log is taken, how far it reaches, how many bytes of
// final events are counted, and the packed record the kernel reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "case_name.h"
#include "cmdline/options.h"
#include "core/entry.h"
#include "firmware/event_log.h"
#include "firmware/fake_cc_measurement.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_tcg2.h"
#include "inputs/event_log.h"
#include "stub_test.h"

namespace {

namespace ev = fakefw::event_log;
using zimg::EVENT_LOG_TABLE_GUID;

// Pairs of TCG algorithm identifier and digest size: SHA-1 with 20 bytes and SHA-256 with 32. An
// event with both digests takes 12 bytes of PCR index, type and digest count, 22 and 34 for the
// digests with their identifiers, and 4 for the data size. That is 72 bytes plus its data.
const std::vector<ev::Algorithm> banks = {{0x0004, 20}, {0x000b, 32}};

// Counts upward from first, so data(3, 1) is 01 02 03. Giving events different starting values
// makes their contents distinguishable when a copied log is compared.
std::vector<uint8_t> data(size_t n, uint8_t first) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// A crypto-agile log: the TCG Spec ID event and the given events; last_entry_offset at the last.
fakefw::ScriptedEventLog crypto_agile_log(const std::vector<std::vector<uint8_t>>& events) {
    std::vector<std::vector<uint8_t>> all = {ev::spec_id_event(banks)};
    all.insert(all.end(), events.begin(), events.end());
    fakefw::ScriptedEventLog log;
    // With no events given, the Spec ID event is both the first and the last entry, and the offset
    // is 0.
    log.bytes = ev::concat(all, &log.last_entry_offset);
    return log;
}

fakefw::ScriptedEventLog failing_log() {
    fakefw::ScriptedEventLog log;
    log.status = EFI_DEVICE_ERROR;
    return log;
}

class event_log_test : public StubTest {
protected:
    event_log_test() : StubTest(10) {}
    void TearDown() override {
        expect_no_leaks(false);
        StubTest::TearDown();
    }

    const zimg::event_log_table* installed() const {
        return static_cast<const zimg::event_log_table*>(fw.configuration_table(EVENT_LOG_TABLE_GUID));
    }
    std::vector<uint8_t> installed_log() const {
        const auto* t = installed();
        // A table must be installed before this is called, as the lookup result is used directly.
        // The length is taken from the record itself, so tests compare log_size separately or
        // compare the whole vector.
        return std::vector<uint8_t>(t->log_data, t->log_data + t->log_size);
    }
    // The whole record, and that it is exactly log_size + 12 bytes of ACPI reclaim pool ending
    // in three zero bytes.
    void expect_record_shape() const {
        const auto* t = installed();
        ASSERT_NE(t, nullptr);
        const auto* block = fw.pool_block(t);
        ASSERT_NE(block, nullptr);
        // Three of the 12 extra bytes are the zero tail checked below, which leaves nine in front
        // of log_data. The exact size matters because it rules out compiler padding as well as
        // slack.
        EXPECT_EQ(block->size, t->log_size + 12u);
        EXPECT_EQ(block->type, EfiACPIReclaimMemory);
        const uint8_t* tail = t->log_data + t->log_size;
        EXPECT_EQ(std::vector<uint8_t>(tail, tail + 3), std::vector<uint8_t>(3, 0));
    }
};

TEST_F(event_log_test, CryptoAgileLogWithFinalEvents) {
    fakefw::FakeTcg2 tcg2(fw);
    // The three events carry 10, 33 and 5 bytes of data, making 82, 105 and 77 bytes in all. With
    // unequal lengths, the end of the log can only be found from the last event's own sizes.
    const auto e1 = ev::pcr_event2(0, 0x80000008, banks, data(10, 1));
    const auto e2 = ev::pcr_event2(7, 0x80000001, banks, data(33, 2));
    const auto e3 = ev::pcr_event2(9, 0x0000000D, banks, data(5, 3));
    const fakefw::ScriptedEventLog log = crypto_agile_log({e1, e2, e3});
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
    const auto f1 = ev::pcr_event2(9, 6, banks, data(7, 4));
    const auto f2 = ev::pcr_event2(9, 6, banks, data(70, 5));
    fw.install_table_bytes(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, ev::final_events_table(2, {f1, f2}));

    zimg::publish_event_log();
    expect_record_shape();
    EXPECT_EQ(installed()->log_format, 2);
    EXPECT_EQ(installed()->log_size, log.bytes.size());
    EXPECT_EQ(installed_log(), log.bytes);
    // Only the events are counted, not the header of the table in front of them: 79 + 142 = 221
    // bytes.
    EXPECT_EQ(installed()->final_events_bytes, f1.size() + f2.size());
    // A usable crypto-agile log ends the search, so the older format is not requested.
    EXPECT_EQ(tcg2.log_requests(), std::vector<EFI_TCG2_EVENT_LOG_FORMAT>{2});
    EXPECT_EQ(fw.console_lines(), "");
}

TEST_F(event_log_test, CryptoAgileLogWithoutFinalEventsTable) {
    fakefw::FakeTcg2 tcg2(fw);
    const fakefw::ScriptedEventLog log = crypto_agile_log({ev::pcr_event2(0, 1, banks, data(4, 1))});
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
    zimg::publish_event_log();
    expect_record_shape();
    // A missing final-events table is a normal state. The log is still published whole, with a
    // count of zero.
    EXPECT_EQ(installed()->final_events_bytes, 0u);
    EXPECT_EQ(installed_log(), log.bytes);
}

TEST_F(event_log_test, Tcg12LogWhenCryptoAgileFails) {
    fakefw::FakeTcg2 tcg2(fw);
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, failing_log());
    fakefw::ScriptedEventLog log;
    log.bytes = ev::concat({ev::pcr_event(0, 8, data(12, 1)), ev::pcr_event(4, 5, data(21, 2))}, &log.last_entry_offset);
    log.bytes.insert(log.bytes.end(), 16, 0xEE);  // room behind the last event is not copied
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log);
    // A final-events table counts only for crypto-agile logs.
    fw.install_table_bytes(EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                           ev::final_events_table(1, {ev::pcr_event2(9, 6, banks, data(7, 4))}));

    zimg::publish_event_log();
    expect_record_shape();
    EXPECT_EQ(installed()->log_format, 1);
    EXPECT_EQ(installed()->final_events_bytes, 0u);
    // A TCG 1.2 event has a fixed 32-byte header: PCR index, type, a 20-byte SHA-1 digest and the
    // data size. The first event takes 32 + 12 = 44 bytes, so the last starts at 44 and the log is
    // 44 + 32 + 21 = 97 bytes long. The 16 filler bytes stay out.
    EXPECT_EQ(installed()->log_size, log.last_entry_offset + 32 + 21);
    EXPECT_EQ(installed_log(), std::vector<uint8_t>(log.bytes.begin(), log.bytes.end() - 16));
    // The order is part of the rule: crypto-agile first, then TCG 1.2 only because the first
    // request failed.
    EXPECT_EQ(tcg2.log_requests(), (std::vector<EFI_TCG2_EVENT_LOG_FORMAT>{2, 1}));
}

TEST_F(event_log_test, CryptoAgileLogAtAddressZeroAsksForTcg12) {
    fakefw::FakeTcg2 tcg2(fw);
    fakefw::ScriptedEventLog nowhere = crypto_agile_log({});
    // Here the request is not scripted to fail; it reports address zero for the log. That has to
    // count as no log, with the same fallback as an outright failure.
    nowhere.no_location = true;
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, nowhere);
    fakefw::ScriptedEventLog log;
    log.bytes = ev::pcr_event(0, 8, data(3, 1));
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log);
    zimg::publish_event_log();
    expect_record_shape();
    EXPECT_EQ(installed()->log_format, 1);
    // A single event is first and last at once: 32 bytes of header and 3 of data.
    EXPECT_EQ(installed()->log_size, 35u);
}

TEST_F(event_log_test, Tcg12LogAtAddressZeroIsNoLog) {
    fakefw::FakeTcg2 tcg2(fw);
    fakefw::ScriptedEventLog log;
    log.bytes = ev::pcr_event(0, 8, data(3, 1));
    log.no_location = true;
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log);
    zimg::publish_event_log();
    EXPECT_EQ(installed(), nullptr);
    // The record is not even allocated, which is stronger than finding that no table was
    // installed.
    EXPECT_TRUE(fw.pool_blocks().empty());
}

TEST_F(event_log_test, TcgWithoutAnyLogIsNeverFollowedByTheCcProtocol) {
    fakefw::FakeTcg2 tcg2(fw);
    fakefw::FakeCcMeasurement cc(fw);
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, failing_log());
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, failing_log());
    // The other protocol is given a usable log on purpose. An empty result can then only mean that
    // it was not asked.
    cc.set_log(EFI_CC_EVENT_LOG_FORMAT_TCG_2, crypto_agile_log({}));
    zimg::publish_event_log();
    EXPECT_EQ(installed(), nullptr);
    // Finding a TCG2 interface settles which protocol is used, even when neither of its formats
    // yields a log.
    EXPECT_TRUE(cc.log_requests().empty());
    EXPECT_EQ(fw.console_lines(), "");
}

TEST_F(event_log_test, NoProtocolNoTable) {
    zimg::publish_event_log();
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fw.console_lines(), "");
}

TEST_F(event_log_test, ConfidentialComputingLogWithItsFinalEvents) {
    fakefw::FakeCcMeasurement cc(fw);
    const auto e1 = ev::pcr_event2(1, 0x80000008, banks, data(10, 1));
    const fakefw::ScriptedEventLog log = crypto_agile_log({e1});
    cc.set_log(EFI_CC_EVENT_LOG_FORMAT_TCG_2, log);
    const auto f1 = ev::pcr_event2(3, 6, banks, data(9, 4));
    fw.install_table_bytes(EFI_CC_FINAL_EVENTS_TABLE_GUID, ev::final_events_table(1, {f1}));
    // The TPM's final-events table belongs to another log; it counts two events.
    fw.install_table_bytes(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, ev::final_events_table(2, {f1, f1}));
    zimg::publish_event_log();
    expect_record_shape();
    EXPECT_EQ(installed()->log_format, 2);
    EXPECT_EQ(installed_log(), log.bytes);
    EXPECT_EQ(installed()->final_events_bytes, f1.size());
    EXPECT_EQ(cc.log_requests(), std::vector<EFI_CC_EVENT_LOG_FORMAT>{2});
}

// The protocol is registered with a null interface, so a search by its GUID can find a handle that
// offers nothing to call. The search then moves on to the confidential computing protocol, unlike
// the case where a TCG2 interface exists but has no log.
TEST_F(event_log_test, TcgFoundWithoutAnInterfaceCountsAsAbsent) {
    (void)fw.install(fw.new_handle(), EFI_TCG2_PROTOCOL::guid, nullptr);
    fakefw::FakeCcMeasurement cc(fw);
    const fakefw::ScriptedEventLog log = crypto_agile_log({ev::pcr_event2(1, 1, banks, data(4, 1))});
    cc.set_log(EFI_CC_EVENT_LOG_FORMAT_TCG_2, log);
    zimg::publish_event_log();
    expect_record_shape();
    EXPECT_EQ(installed_log(), log.bytes);
}

TEST_F(event_log_test, ConfidentialComputingFailureIsNoLog) {
    fakefw::FakeCcMeasurement cc(fw);
    cc.set_log(EFI_CC_EVENT_LOG_FORMAT_TCG_2, failing_log());
    zimg::publish_event_log();
    EXPECT_EQ(installed(), nullptr);
    // A failure that still writes where a log would lie is no log either.
    cc.set_log(EFI_CC_EVENT_LOG_FORMAT_TCG_2, crypto_agile_log({ev::pcr_event2(1, 1, banks, data(4, 1))}));
    fw.fail_and_write("CC.GetEventLog", 1, EFI_DEVICE_ERROR);
    zimg::publish_event_log();
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(cc.log_requests().size(), 2u);
    EXPECT_EQ(fw.console_lines(), "");
}

TEST_F(event_log_test, ConfidentialComputingLogAtAddressZeroIsNoLog) {
    fakefw::FakeCcMeasurement cc(fw);
    fakefw::ScriptedEventLog log = crypto_agile_log({ev::pcr_event2(0, 1, banks, data(4, 1))});
    // There is no second format to fall back on in this protocol, so a log without an address ends
    // the search with no table and no message.
    log.no_location = true;
    cc.set_log(EFI_CC_EVENT_LOG_FORMAT_TCG_2, log);
    zimg::publish_event_log();
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fw.console_lines(), "");
}

TEST_F(event_log_test, LogOfOnlyTheSpecIdEventCarriesNoBytes) {
    // Read as a crypto-agile event, the TCG Spec ID event's zero digest is a digest count of 0.
    fakefw::FakeTcg2 tcg2(fw);
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, crypto_agile_log({}));
    zimg::publish_event_log();
    expect_record_shape();
    // The sole entry sits at offset 0 and its digest count of 0 does not match the two banks, so
    // its size counts as 0. The log therefore reaches from 0 to 0. A table with no log bytes is
    // still published.
    EXPECT_EQ(installed()->log_size, 0u);
    EXPECT_EQ(installed()->log_format, 2);
}

TEST_F(event_log_test, LastEntryZeroGivesAnEmptyTable) {
    fakefw::FakeTcg2 tcg2(fw);
    fakefw::ScriptedEventLog log = crypto_agile_log({ev::pcr_event2(0, 1, banks, data(4, 1))});
    // Unlike a missing log address, a missing last-entry address does not stop publication. It
    // describes a log that exists but has no events yet.
    log.no_last_entry = true;
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
    zimg::publish_event_log();
    expect_record_shape();
    EXPECT_EQ(installed()->log_size, 0u);
    // With no log bytes, only the fixed 12 bytes of the record remain.
    EXPECT_EQ(fw.pool_block(installed())->size, 12u);
}

struct last_event_case {
    const char* name;
    // Builds the log when the test runs and stores the offset at which its last event starts. The
    // test needs that offset as the expected length whenever the last event is not counted.
    std::vector<uint8_t> (*build_log)(uint64_t* last_offset);
    bool last_event_counts;
};
void PrintTo(const last_event_case& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> empty_last_event(uint64_t* last) {
    return ev::concat({ev::spec_id_event(banks), ev::pcr_event2(0, 1, banks, data(4, 1)), ev::pcr_event2(0, 0, banks, {})},
                      last);
}
std::vector<uint8_t> empty_data_but_typed(uint64_t* last) {
    return ev::concat({ev::spec_id_event(banks), ev::pcr_event2(0, 1, banks, {})}, last);
}
std::vector<uint8_t> digest_count_mismatch(uint64_t* last) {
    return ev::concat({ev::spec_id_event(banks), ev::pcr_event2(0, 1, {{0x0004, 20}}, data(4, 1))}, last);
}
std::vector<uint8_t> unknown_algorithm(uint64_t* last) {
    return ev::concat({ev::spec_id_event(banks), ev::pcr_event2(0, 1, {{0x0004, 20}, {0x000c, 48}}, data(4, 1))},
                      last);
}
std::vector<uint8_t> bad_signature(uint64_t* last) {
    std::vector<uint8_t> spec = ev::spec_id_event(banks);
    spec[32 + 14] = '2';  // "Spec ID Event02"
    return ev::concat({spec, ev::pcr_event2(0, 1, banks, data(4, 1))}, last);
}
std::vector<uint8_t> signature_without_its_nul(uint64_t* last) {
    std::vector<uint8_t> spec = ev::spec_id_event(banks);
    spec[32 + 15] = '!';  // "Spec ID Event03!"
    return ev::concat({spec, ev::pcr_event2(0, 1, banks, data(4, 1))}, last);
}
std::vector<uint8_t> spec_id_in_pcr_1(uint64_t* last) {
    std::vector<uint8_t> spec = ev::spec_id_event(banks);
    spec[0] = 1;
    return ev::concat({spec, ev::pcr_event2(0, 1, banks, data(4, 1))}, last);
}
std::vector<uint8_t> spec_id_with_a_digest(uint64_t* last) {
    std::vector<uint8_t> spec = ev::spec_id_event(banks);
    spec[8 + 19] = 1;
    return ev::concat({spec, ev::pcr_event2(0, 1, banks, data(4, 1))}, last);
}
std::vector<uint8_t> no_algorithms(uint64_t* last) {
    return ev::concat({ev::spec_id_event({}), ev::pcr_event2(0, 1, {}, data(4, 1))}, last);
}
std::vector<uint8_t> banks_in_another_order(uint64_t* last) {
    return ev::concat({ev::spec_id_event(banks), ev::pcr_event2(0, 1, {{0x000b, 32}, {0x0004, 20}}, data(4, 1))},
                      last);
}

const last_event_case last_event_cases[] = {
    {"empty last event is left out", empty_last_event, false},
    {"typed event without data counts", empty_data_but_typed, true},
    {"digest count differing from the banks", digest_count_mismatch, false},
    {"algorithm missing from the TCG Spec ID list", unknown_algorithm, false},
    {"Spec ID signature wrong", bad_signature, false},
    {"Spec ID signature without its NUL", signature_without_its_nul, false},
    {"Spec ID event not in PCR 0", spec_id_in_pcr_1, false},
    {"Spec ID event with a digest", spec_id_with_a_digest, false},
    {"log header naming no algorithms", no_algorithms, false},
    {"digests in another order than the banks", banks_in_another_order, true},
};

class event_log_last_event_test : public event_log_test, public ::testing::WithParamInterface<last_event_case> {};

TEST_P(event_log_last_event_test, LogReachesToTheEndOfASizedLastEvent) {
    const last_event_case& c = GetParam();
    fakefw::FakeTcg2 tcg2(fw);
    fakefw::ScriptedEventLog log;
    log.bytes = c.build_log(&log.last_entry_offset);
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
    zimg::publish_event_log();
    expect_record_shape();
    // An event that cannot be sized adds nothing, and the log then ends at its first byte. The
    // entries before it are kept, and the table is published in both cases.
    const uint64_t expected = c.last_event_counts ? log.bytes.size() : log.last_entry_offset;
    EXPECT_EQ(installed()->log_size, expected);
    EXPECT_EQ(installed_log(), std::vector<uint8_t>(log.bytes.begin(), log.bytes.begin() + expected));
}

INSTANTIATE_TEST_SUITE_P(events, event_log_last_event_test, ::testing::ValuesIn(last_event_cases),
                         case_name<last_event_case>);

// Pairs the 64-bit count in the table's header with the number of stored events that should really
// be walked. The two differ wherever the count is cut down, negative or too large.
struct final_count_case {
    const char* name;
    uint64_t number_of_events;
    size_t events_counted;  // of the three stored
};
void PrintTo(const final_count_case& c, std::ostream* os) { *os << c.name; }

// Only the low half of the count is used, as a signed number: 2^32 + 2 becomes 2, 2^32 becomes 0,
// 2^31 becomes the lowest negative value and all ones becomes -1. A count that is zero or negative
// walks nothing.
const final_count_case final_count_cases[] = {
    {"zero", 0, 0},
    {"one", 1, 1},
    {"more than stored stops at the empty event behind them", 5, 3},
    {"low 32 bits only", (1ull << 32) + 2, 2},
    {"2^32 is none", 1ull << 32, 0},
    {"2^31 is negative", 1ull << 31, 0},
    {"all ones is negative", ~0ull, 0},
};

class event_log_final_count_test : public event_log_test, public ::testing::WithParamInterface<final_count_case> {};

TEST_P(event_log_final_count_test, WalksTheLow32BitsAsASignedCount) {
    const final_count_case& c = GetParam();
    fakefw::FakeTcg2 tcg2(fw);
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, crypto_agile_log({ev::pcr_event2(0, 1, banks, data(4, 1))}));
    // The three real events take 79, 89 and 99 bytes, so the running totals 79, 168 and 267 show
    // how many were counted. The fourth has type 0 and no data, and it stops a walk whose count
    // claims more than is stored.
    const std::vector<std::vector<uint8_t>> events = {ev::pcr_event2(9, 6, banks, data(7, 1)),
                                                      ev::pcr_event2(9, 6, banks, data(17, 2)),
                                                      ev::pcr_event2(9, 6, banks, data(27, 3)),
                                                      ev::pcr_event2(0, 0, banks, {})};
    fw.install_table_bytes(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, ev::final_events_table(c.number_of_events, events));
    zimg::publish_event_log();
    uint32_t expected = 0;
    // For the count 2^32 + 2 this adds the first two events, 79 + 89 = 168 bytes.
    for (size_t i = 0; i < c.events_counted; ++i) expected += static_cast<uint32_t>(events[i].size());
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(installed()->final_events_bytes, expected);
}

INSTANTIATE_TEST_SUITE_P(counts, event_log_final_count_test, ::testing::ValuesIn(final_count_cases),
                         case_name<final_count_case>);

TEST_F(event_log_test, FinalEventWithAnUnknownAlgorithmStopsTheCount) {
    fakefw::FakeTcg2 tcg2(fw);
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, crypto_agile_log({ev::pcr_event2(0, 1, banks, data(4, 1))}));
    const auto good = ev::pcr_event2(9, 6, banks, data(7, 1));
    // The second digest is as long as a SHA-256 one, so the event has the size of a good one. Only
    // its identifier, which the log's Spec ID event does not list, makes it unusable.
    const auto unknown = ev::pcr_event2(9, 6, {{0x0004, 20}, {0x0012, 32}}, data(7, 1));
    fw.install_table_bytes(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, ev::final_events_table(3, {good, unknown, good}));
    zimg::publish_event_log();
    ASSERT_NE(installed(), nullptr);
    // The walk ends at the unknown event and does not skip it, since its size cannot be known and
    // the next start is lost. The good third event stays uncounted: 79 bytes, not 158.
    EXPECT_EQ(installed()->final_events_bytes, good.size());
}

TEST_F(event_log_test, AllocationFailureIsTheOneMessage) {
    fakefw::FakeTcg2 tcg2(fw);
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, crypto_agile_log({ev::pcr_event2(0, 1, banks, data(4, 1))}));
    // A failed allocation is reported, whereas a missing log and a refused installation pass
    // without a message.
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    zimg::publish_event_log();
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Unable to allocate memory for event log\n");
}

TEST_F(event_log_test, InstallationFailureFreesTheRecordSilently) {
    fakefw::FakeTcg2 tcg2(fw);
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, crypto_agile_log({ev::pcr_event2(0, 1, banks, data(4, 1))}));
    fw.fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    zimg::publish_event_log();
    EXPECT_EQ(installed(), nullptr);
    // A failed installation leaves the record with the caller, so it has to be freed there. An
    // empty pool shows that this happened.
    EXPECT_TRUE(fw.pool_blocks().empty());
    EXPECT_EQ(fw.console_lines(), "");
}

struct last_below_first_case {
    const char* name;
    size_t last_event_data;  // the last event's EventSize; the first event is reported 40 bytes after it
};
void PrintTo(const last_below_first_case& c, std::ostream* os) { *os << c.name; }

const last_below_first_case last_below_first_cases[] = {
    // 2^64 - 40 + 32: the 12 bytes of the record around it would wrap to 4.
    {"size near 2^64", 0},
    // -40 + 32 + 100: a record of 92 bytes of whatever lies at the location.
    {"size wrapping to a small number", 100},
};

class event_log_last_below_first_test : public event_log_test,
                                        public ::testing::WithParamInterface<last_below_first_case> {};

TEST_P(event_log_last_below_first_test, InstallsNoTable) {
    fakefw::FakeTcg2 tcg2(fw);
    fakefw::ScriptedEventLog log;
    log.bytes = ev::pcr_event(0, 8, data(GetParam().last_event_data, 1));
    log.bytes.resize(log.bytes.size() + 64, 0);
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, failing_log());
    log.last_entry_offset = 0;
    tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log);
    static EFI_STATUS(EFIAPI * firmware_get_event_log)(EFI_TCG2_PROTOCOL*, EFI_TCG2_EVENT_LOG_FORMAT,
                                                       EFI_PHYSICAL_ADDRESS*, EFI_PHYSICAL_ADDRESS*, BOOLEAN*);
    firmware_get_event_log = tcg2.protocol()->GetEventLog;
    tcg2.protocol()->GetEventLog = [](EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                      EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
                                      BOOLEAN* truncated) -> EFI_STATUS {
        EFI_STATUS status = firmware_get_event_log(self, format, location, last, truncated);
        if (status == EFI_SUCCESS) *location += 40;
        return status;
    };
    zimg::publish_event_log();
    EXPECT_EQ(installed(), nullptr);
    EXPECT_TRUE(fw.pool_blocks().empty());
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Unable to allocate memory for event log\n");
}

INSTANTIATE_TEST_SUITE_P(sizes, event_log_last_below_first_test, ::testing::ValuesIn(last_below_first_cases),
                         case_name<last_below_first_case>);

}  // namespace
