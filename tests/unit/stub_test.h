// The fixture most stub tests share: the fake firmware installed as the stub's system table, and
// every option flag at the value the image starts with, before each test and again after it, so
// that no test sees what another one parsed or set.
//
// Use:
//     class files_test : public StubTest {
//     protected:
//         files_test() : StubTest(10) {}            // a threshold that shows information lines
//         void SetUp() override { StubTest::SetUp(); /* the test's own set-up */ }
//         void TearDown() override { expect_no_leaks(); StubTest::TearDown(); }
//     };
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "cmdline/options.h"
#include "cmdline/video_request.h"
#include "core/entry.h"
#include "firmware/fake_firmware.h"

// Every flag of cmdline/options.h and cmdline/video_request.h as the image starts: all zero
// but the console threshold, 5.
inline void reset_option_flags() {
    zimg::kaslr_disabled = 0;
    zimg::console_log_level = 5;
    zimg::no_initrd = 0;
    zimg::mem_encrypt_request = 0;
    zimg::no_chunk = 0;
    zimg::no_virtual_map = 0;
    zimg::no_soft_reserve = 0;
    zimg::pci_dma_quiesce_requested = 0;
    zimg::video_request = {};
}

class StubTest : public ::testing::Test {
protected:
    // log_level: the console threshold the test runs with (10 lets every level print).
    explicit StubTest(int32_t log_level = 5) : log_level_(log_level) {}

    void SetUp() override {
        reset_option_flags();
        zimg::console_log_level = log_level_;
        zimg::system_table = fw.system_table();
    }
    void TearDown() override {
        reset_option_flags();
        zimg::system_table = nullptr;
    }

    // Nothing the stub took from the firmware is left; count_installed_tables false lets the
    // configuration tables the stub published (and their memory) stay.
    void expect_no_leaks(bool count_installed_tables = true) const {
        EXPECT_EQ(fw.leak_report(count_installed_tables), "");
    }

    fakefw::FakeFirmware fw;

private:
    int32_t log_level_;
};
