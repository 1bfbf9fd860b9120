// EFI_PCI_IO_PROTOCOL model: one PCI function with a 256-byte configuration space, each on its
// own handle (found by LocateHandleBuffer(ByProtocol, PCI I/O)).
//
//     fakefw::FakePciDevice nic(fw, {.bus = 2, .class_code = 0x020000});
//     nic.set_command(EFI_PCI_COMMAND_BUS_MASTER | EFI_PCI_COMMAND_MEMORY_SPACE);
//     ... fw.disconnected() lists nic.handle() when the stub disconnected it ...
//
// Pci.Read/Pci.Write work on the configuration space at widths 8/16/32/64; refusals per
// member (location_status, refuse_read(offset), write_status) and fw.fail() on "PciIo.<member>"
// let tests make one device misbehave. Other members answer EFI_UNSUPPORTED.
#pragma once

#include "firmware/fake_firmware.h"
#include "zimg/protocols/pci_io.h"

namespace fakefw {

class FakePciDevice {
public:
    struct Location {
        UINTN segment = 0;
        UINTN bus = 0;
        UINTN device = 0;
        UINTN function = 0;
        uint32_t class_code = 0;  // base class << 16 | sub-class << 8 | programming interface
        uint16_t vendor_id = 0x1af4;
        uint16_t device_id = 0x1000;
    };
    struct Write {
        UINT32 offset;
        EFI_PCI_IO_PROTOCOL_WIDTH width;
        std::vector<uint8_t> bytes;
    };

    FakePciDevice(FakeFirmware& fw, Location location);
    FakePciDevice(const FakePciDevice&) = delete;
    FakePciDevice& operator=(const FakePciDevice&) = delete;

    uint16_t command() const;
    void set_command(uint16_t value);
    uint8_t* config_space() { return config_; }

    EFI_STATUS location_status = EFI_SUCCESS;
    EFI_STATUS write_status = EFI_SUCCESS;
    void refuse_read(UINT32 offset, EFI_STATUS status) { read_refusals_[offset] = status; }

    const std::vector<Write>& writes() const { return writes_; }
    EFI_HANDLE handle() const { return handle_; }
    EFI_PCI_IO_PROTOCOL* protocol() { return &inst_.proto; }

private:
    struct Instance {
        EFI_PCI_IO_PROTOCOL proto;
        FakePciDevice* self;
    };
    static FakePciDevice* model(EFI_PCI_IO_PROTOCOL* This) { return reinterpret_cast<Instance*>(This)->self; }
    static EFI_STATUS EFIAPI pci_read(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID*);
    static EFI_STATUS EFIAPI pci_write(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID*);
    Instance inst_{};
    Location location_;
    uint8_t config_[256] = {};
    std::map<UINT32, EFI_STATUS> read_refusals_;
    std::vector<Write> writes_;
    EFI_HANDLE handle_;
};

}  // namespace fakefw
