// The PCI DMA quiesce: drivers disconnected off bus 0 except from VGA controllers, then Bus
// Master Enable cleared on every PCI-to-PCI bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/entry.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_pci_io.h"
#include "handoff/pci_quiesce.h"
#include "stub_test.h"

namespace {

using fakefw::FakePciDevice;

constexpr uint16_t kBusMaster = EFI_PCI_COMMAND_BUS_MASTER;
// With kBusMaster added this makes 0x0007, the default command of a test device. Clearing bus
// mastering must leave 0x0003, with memory and I/O decoding still on.
constexpr uint16_t kMemoryAndIo = EFI_PCI_COMMAND_MEMORY_SPACE | EFI_PCI_COMMAND_IO_SPACE;

class PciQuiesce : public StubTest {
protected:
    void TearDown() override {
        // Runs after every test of this fixture, so the paths where the lookup or a write fails
        // are held to the same rule.
        EXPECT_EQ(fw.leak_report(), "") << "the handle buffer is given back";
        StubTest::TearDown();
    }
    // The vector holds pointers, so the returned reference stays valid when later devices make it
    // grow. Devices keep their order of creation, which lets a test match them to its cases by
    // index.
    FakePciDevice& device(UINTN bus, uint32_t class_code, uint16_t command = kBusMaster | kMemoryAndIo) {
        devices.push_back(std::make_unique<FakePciDevice>(fw, FakePciDevice::Location{.bus = bus, .class_code = class_code}));
        devices.back()->set_command(command);
        return *devices.back();
    }
    bool disconnected(const FakePciDevice& d) const {
        // Exactly one entry is required, so a handle disconnected twice does not satisfy a case
        // that expects a disconnection.
        return std::count(fw.disconnected().begin(), fw.disconnected().end(), d.handle()) == 1;
    }
    // The Command words written to offset 4, in order.
    static std::vector<uint16_t> command_writes(const FakePciDevice& d) {
        std::vector<uint16_t> out;
        for (const auto& w : d.writes()) {
            EXPECT_EQ(w.offset, PCI_COMMAND_OFFSET);
            EXPECT_EQ(w.width, EfiPciIoWidthUint16);
            // PCI configuration data is little-endian: the bytes 03 00 become 0x0003.
            out.push_back(static_cast<uint16_t>(w.bytes[0] | w.bytes[1] << 8));
        }
        return out;
    }

    std::vector<std::unique_ptr<FakePciDevice>> devices;
};

struct DeviceCase {
    const char* what;
    UINTN bus;
    uint32_t class_code;
    uint16_t command;
    bool disconnected;
    std::vector<uint16_t> writes;
};

TEST_F(PciQuiesce, DisconnectsAndStopsBusMasteringAsTheClassAndBusSay) {
    // A class code holds base class, subclass and programming interface, one byte each: 0x060400
    // is base 06, subclass 04, a PCI-to-PCI bridge. For a bridge, 0x0007 with the bus master bit
    // 0x0004 cleared gives the expected write 0x0003. A bridge already at 0x0003 gets no write at
    // all.
    const DeviceCase cases[] = {
        {"VGA controller on bus 2 keeps its driver", 2, 0x030000, 0x0007, false, {}},
        {"other display controller on bus 2", 2, 0x038000, 0x0007, true, {}},
        {"network controller on bus 0 keeps its driver", 0, 0x020000, 0x0007, false, {}},
        {"bridge on bus 0", 0, 0x060400, 0x0007, false, {0x0003}},
        {"bridge on bus 1", 1, 0x060400, 0x0007, true, {0x0003}},
        {"bridge without bus mastering", 1, 0x060400, 0x0003, true, {}},
        {"host bridge is no PCI-to-PCI bridge", 0, 0x060000, 0x0007, false, {}},
    };
    // All the devices exist together before the single run, so the order between them can be
    // checked, and devices[i] belongs to cases[i].
    for (const DeviceCase& c : cases) device(c.bus, c.class_code, c.command);

    zimg::quiesce_pci_dma();

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(disconnected(*devices[i]), cases[i].disconnected);
        EXPECT_EQ(command_writes(*devices[i]), cases[i].writes);
    }
    EXPECT_EQ(fw.console_lines(), "");
    // Every disconnection happens before the first bridge is touched.
    const std::vector<std::string>& log = fw.call_log();
    const auto last_disconnect = std::find(log.rbegin(), log.rend(), "DisconnectController");
    const auto first_write = std::find(log.begin(), log.end(), "PciIo.Pci.Write");
    ASSERT_NE(last_disconnect, log.rend());
    ASSERT_NE(first_write, log.end());
    // Turns the reverse iterator into a forward index. In a log of five entries with the last
    // disconnection at index 3, rend() minus the iterator is 4, and taking off 1 gives 3.
    EXPECT_LT(log.rend() - last_disconnect - 1, first_write - log.begin());
}

TEST_F(PciQuiesce, ADeviceThatCannotBeReadIsSkippedSilently) {
    FakePciDevice& unlocated = device(3, 0x060400);
    unlocated.location_status = EFI_DEVICE_ERROR;
    FakePciDevice& unreadable_class = device(3, 0x060400);
    // The subclass and base class bytes of the PCI header start at 0x0A. On bus 3 this device
    // would be disconnected and stopped if its class were known; without it, neither pass acts.
    unreadable_class.refuse_read(0x0A, EFI_DEVICE_ERROR);
    FakePciDevice& unreadable_command = device(0, 0x060400);
    // The class is readable, so this one is still recognised as a bridge. The new Command word is
    // derived from the old one, so a failed read leaves nothing to write.
    unreadable_command.refuse_read(PCI_COMMAND_OFFSET, EFI_DEVICE_ERROR);

    zimg::quiesce_pci_dma();

    // No location: kept in the first pass, yet still a bridge in the second, which does not
    // look at the bus.
    EXPECT_FALSE(disconnected(unlocated));
    EXPECT_EQ(command_writes(unlocated), std::vector<uint16_t>{0x0003});
    EXPECT_FALSE(disconnected(unreadable_class));
    EXPECT_TRUE(unreadable_class.writes().empty());
    EXPECT_TRUE(unreadable_command.writes().empty());
    EXPECT_EQ(fw.console_lines(), "");
}

// One HandleProtocol answer for the PCI I/O protocol, in the pass that asks the nth time.
struct LookupCase {
    const char* what;
    unsigned nth;          // the bridge's lookup in the first pass is the 1st, in the second the 2nd
    EFI_STATUS status;     // a failure still hands out the interface; EFI_SUCCESS hands out NULL
    bool disconnected;
    std::vector<uint16_t> writes;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.what; }

class PciQuiesceLookup : public PciQuiesce, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(PciQuiesceLookup, AHandleWithoutAUsableInterfaceIsSkippedInThatPass) {
    static const LookupCase* odd;
    static unsigned lookups;
    static decltype(EFI_BOOT_SERVICES::HandleProtocol) real;
    odd = &GetParam();
    lookups = 0;
    FakePciDevice& bridge = device(1, 0x060400, kBusMaster | kMemoryAndIo);
    EFI_BOOT_SERVICES* boot = zimg::system_table->BootServices;
    real = boot->HandleProtocol;
    boot->HandleProtocol = [](EFI_HANDLE handle, const EFI_GUID* guid, VOID** interface) -> EFI_STATUS {
        const EFI_STATUS status = real(handle, guid, interface);
        if (++lookups != odd->nth) return status;
        if (odd->status == EFI_SUCCESS) *interface = nullptr;
        return odd->status;
    };
    zimg::quiesce_pci_dma();
    boot->HandleProtocol = real;

    EXPECT_EQ(lookups, 2u);
    EXPECT_EQ(disconnected(bridge), odd->disconnected);
    EXPECT_EQ(command_writes(bridge), odd->writes);
    EXPECT_EQ(fw.console_lines(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Passes, PciQuiesceLookup,
    ::testing::Values(LookupCase{"DriversPassLookupFails", 1, EFI_UNSUPPORTED, false, {0x0003}},
                      LookupCase{"DriversPassNullInterface", 1, EFI_SUCCESS, false, {0x0003}},
                      LookupCase{"BridgesPassLookupFails", 2, EFI_UNSUPPORTED, true, {}},
                      LookupCase{"BridgesPassNullInterface", 2, EFI_SUCCESS, true, {}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(PciQuiesce, AFailedWriteIsReportedAndTheNextBridgeStillFollows) {
    FakePciDevice& refusing = device(0, 0x060400);
    refusing.write_status = EFI_DEVICE_ERROR;
    FakePciDevice& next = device(0, 0x060400);

    zimg::quiesce_pci_dma();

    // The whole console is compared, so the message appears once, for the refusing bridge alone.
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Failed to disable PCI busmastering\n");
    EXPECT_EQ(next.command(), kMemoryAndIo);
}

TEST_F(PciQuiesce, NoHandleBufferMeansNothingIsDone) {
    struct Case {
        EFI_STATUS status;
        std::string lines;
    } const cases[] = {
        {EFI_NOT_FOUND, "EFI stub: ERROR: Failed to locate PCI I/O handles\n"},
        {EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to locate PCI I/O handles\n"},
    };
    // A bridge off bus 0 would be both disconnected and written after a successful lookup, so both
    // checks below can tell the difference.
    FakePciDevice& bridge = device(1, 0x060400);
    for (const Case& c : cases) {
        // Console text accumulates, and the second case would otherwise be compared with the lines
        // of both.
        fw.clear_console();
        fw.fail("LocateHandleBuffer", 1, c.status);
        zimg::quiesce_pci_dma();
        EXPECT_EQ(fw.console_lines(), c.lines);
        EXPECT_FALSE(disconnected(bridge));
        EXPECT_TRUE(bridge.writes().empty());
    }
}

TEST_F(PciQuiesce, AFailedLookupThatStillHandsOutABufferGivesItBack) {
    FakePciDevice& bridge = device(1, 0x060400);
    // Firmware that fills in the buffer and still reports a failure.
    fw.fail_and_write("LocateHandleBuffer", 1, EFI_DEVICE_ERROR);
    zimg::quiesce_pci_dma();
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Failed to locate PCI I/O handles\n");
    EXPECT_FALSE(disconnected(bridge));
}

TEST_F(PciQuiesce, AMachineWithoutPciDevicesReportsTheFailedLookup) {
    // Firmware answers EFI_NOT_FOUND when no handle carries the protocol.
    zimg::quiesce_pci_dma();
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Failed to locate PCI I/O handles\n");
}

}  // namespace
