/*
 * Models one PCI function for tests behind a table of C function pointers. The constructor seeds
 * the configuration bytes from the Location, fills every member of the table and installs it on a
 * new handle. Pci.Read, Pci.Write and GetLocation get back to their device through model(), since
 * a plain function pointer carries no object. Reads and writes share config_ and the checks in
 * check_access, and each applies the refusals a test has set before it copies anything. The other
 * members only answer as unsupported.
 */
#include "firmware/fake_pci_io.h"

#include <cstring>

#include "firmware/service.h"

namespace fakefw {

namespace {
// Bytes per element of a width, 0 for widths the model does not offer (FIFO and fill forms).
size_t element_size(EFI_PCI_IO_PROTOCOL_WIDTH w) {
    switch (w) {
        case EfiPciIoWidthUint8: return 1;
        case EfiPciIoWidthUint16: return 2;
        case EfiPciIoWidthUint32: return 4;
        case EfiPciIoWidthUint64: return 8;
        default: return 0;
    }
}

// What Pci.Read and Pci.Write both ask of an access: a buffer, a width the model offers, an
// offset aligned to it and `count` elements inside the configuration space. *bytes is how many
// bytes the access covers.
EFI_STATUS check_access(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, const VOID* buffer,
                        size_t space_size, size_t* bytes) {
    size_t n = element_size(width);
    // The test for n == 0 must come before the modulo, which would otherwise divide by zero.
    if (!buffer || n == 0 || offset % n != 0) return EFI_INVALID_PARAMETER;
    // With 256 bytes of space, one Uint32 at 0xfc ends at 256 and passes; two end at 260 and are
    // refused. A count of 0 passes and covers 0 bytes.
    if (offset + n * count > space_size) return EFI_UNSUPPORTED;
    *bytes = n * count;
    // *bytes is set only on this path, so callers must return on any other status before using it.
    return EFI_SUCCESS;
}
}  // namespace

FakePciDevice::FakePciDevice(FakeFirmware& fw, Location location) : location_(location) {
    inst_.self = this;
    // Copies the two bytes in host order, which on a little-endian host is the order PCI
    // configuration space uses.
    std::memcpy(config_ + PCI_VENDOR_ID_OFFSET, &location.vendor_id, 2);
    std::memcpy(config_ + 2, &location.device_id, 2);
    // The class code takes three bytes, lowest first: 0x020000 is stored as 00, 00, 02, so the
    // base class ends up at the highest offset.
    config_[PCI_CLASSCODE_OFFSET] = static_cast<uint8_t>(location.class_code);
    config_[PCI_CLASSCODE_OFFSET + 1] = static_cast<uint8_t>(location.class_code >> 8);
    config_[PCI_CLASSCODE_OFFSET + 2] = static_cast<uint8_t>(location.class_code >> 16);
    // Only the base class decides this: 0x060400 >> 16 is 0x06, the PCI bridge class, and gives
    // 0x01.
    config_[0x0e] = (location.class_code >> 16) == PCI_CLASS_BRIDGE ? 0x01 : 0x00;  // header type

    EFI_PCI_IO_PROTOCOL& p = inst_.proto;
    p.PollMem = [](EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64, UINT64,
                   UINT64*) -> EFI_STATUS { FAKEFW_UNSUPPORTED("PciIo.PollMem"); };
    p.PollIo = [](EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64, UINT64,
                  UINT64*) -> EFI_STATUS { FAKEFW_UNSUPPORTED("PciIo.PollIo"); };
    p.Mem.Read = [](EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("PciIo.Mem.Read");
    };
    p.Mem.Write = [](EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("PciIo.Mem.Write");
    };
    p.Io.Read = [](EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("PciIo.Io.Read");
    };
    p.Io.Write = [](EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("PciIo.Io.Write");
    };
    p.Pci.Read = pci_read;
    p.Pci.Write = pci_write;
    p.CopyMem = [](EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64,
                   UINTN) -> EFI_STATUS { FAKEFW_UNSUPPORTED("PciIo.CopyMem"); };
    p.Map = [](EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_OPERATION, VOID*, UINTN*, EFI_PHYSICAL_ADDRESS*,
               VOID**) -> EFI_STATUS { FAKEFW_UNSUPPORTED("PciIo.Map"); };
    p.Unmap = [](EFI_PCI_IO_PROTOCOL*, VOID*) -> EFI_STATUS { FAKEFW_UNSUPPORTED("PciIo.Unmap"); };
    p.AllocateBuffer = [](EFI_PCI_IO_PROTOCOL*, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, VOID**,
                          UINT64) -> EFI_STATUS { FAKEFW_UNSUPPORTED("PciIo.AllocateBuffer"); };
    p.FreeBuffer = [](EFI_PCI_IO_PROTOCOL*, UINTN, VOID*) -> EFI_STATUS { FAKEFW_UNSUPPORTED("PciIo.FreeBuffer"); };
    p.Flush = [](EFI_PCI_IO_PROTOCOL*) -> EFI_STATUS { FAKEFW_UNSUPPORTED("PciIo.Flush"); };
    p.GetLocation = [](EFI_PCI_IO_PROTOCOL* This, UINTN* seg, UINTN* bus, UINTN* dev, UINTN* fn) -> EFI_STATUS {
        FAKEFW_ENTER("PciIo.GetLocation");
        // The cast in model() works only while proto stays the first member of Instance, so that
        // both share one address.
        FakePciDevice* self = model(This);
        if (!seg || !bus || !dev || !fn) return EFI_INVALID_PARAMETER;
        // A scripted status is answered before any output is written, so the caller's four
        // variables keep their old values.
        if (self->location_status != EFI_SUCCESS) return self->location_status;
        *seg = self->location_.segment;
        *bus = self->location_.bus;
        *dev = self->location_.device;
        *fn = self->location_.function;
        return EFI_SUCCESS;
    };
    p.Attributes = [](EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION, UINT64, UINT64*) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("PciIo.Attributes");
    };
    p.GetBarAttributes = [](EFI_PCI_IO_PROTOCOL*, UINT8, UINT64*, VOID**) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("PciIo.GetBarAttributes");
    };
    p.SetBarAttributes = [](EFI_PCI_IO_PROTOCOL*, UINT64, UINT8, UINT64*, UINT64*) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("PciIo.SetBarAttributes");
    };
    // Done last, so that the table is complete by the time the protocol can be found on the
    // handle.
    handle_ = fw.install(nullptr, EFI_PCI_IO_PROTOCOL::guid, &inst_.proto);
}

// Reads the live register, so it shows what successful Pci.Write calls left there as well as
// set_command values.
uint16_t FakePciDevice::command() const {
    uint16_t v;
    std::memcpy(&v, config_ + PCI_COMMAND_OFFSET, 2);
    return v;
}

// Changes config_ directly: nothing is added to writes(), and write_status does not apply.
void FakePciDevice::set_command(uint16_t value) { std::memcpy(config_ + PCI_COMMAND_OFFSET, &value, 2); }

EFI_STATUS EFIAPI FakePciDevice::pci_read(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                          UINTN count, VOID* buffer) {
    FAKEFW_ENTER("PciIo.Pci.Read");
    FakePciDevice* self = model(This);
    size_t bytes;
    EFI_STATUS status = check_access(width, offset, count, buffer, sizeof self->config_, &bytes);
    if (status != EFI_SUCCESS) return status;
    // Refusals match the starting offset alone. With a refusal at 4, a Uint32 read at 4 fails,
    // while one at 0 with count 2 succeeds although it covers bytes 4 to 7.
    auto it = self->read_refusals_.find(offset);
    if (it != self->read_refusals_.end()) return it->second;
    std::memcpy(buffer, self->config_ + offset, bytes);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakePciDevice::pci_write(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                           UINTN count, VOID* buffer) {
    FAKEFW_ENTER("PciIo.Pci.Write");
    FakePciDevice* self = model(This);
    size_t bytes;
    EFI_STATUS status = check_access(width, offset, count, buffer, sizeof self->config_, &bytes);
    if (status != EFI_SUCCESS) return status;
    auto* b = static_cast<const uint8_t*>(buffer);
    // Recorded before write_status is looked at, so writes() also lists well-formed writes that
    // were then refused. Those rejected by check_access are absent.
    self->writes_.push_back({offset, width, std::vector<uint8_t>(b, b + bytes)});
    if (self->write_status != EFI_SUCCESS) return self->write_status;
    std::memcpy(self->config_ + offset, buffer, bytes);
    return EFI_SUCCESS;
}

}  // namespace fakefw
