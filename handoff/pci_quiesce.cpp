// Before the final memory map is taken, PCI devices are kept from writing into memory the kernel
// is about to reuse: their drivers are disconnected (devices on bus 0 and VGA controllers keep
// theirs, so the root complex and the console stay up), and bridges stop forwarding bus-master
// cycles.
#include "handoff/pci_quiesce.h"

#include "console/console.h"
#include "core/entry.h"
#include "core/services.h"
#include "zimg/protocols/pci_io.h"

namespace zimg {

namespace {
constexpr UINT32 CLASS_WORD_OFFSET = 0x0A;  // sub-class in the low byte, base class in the high
constexpr UINT16 CLASS_VGA_COMPATIBLE = 0x0300;
constexpr UINT16 CLASS_PCI_TO_PCI_BRIDGE = 0x0604;

EFI_PCI_IO_PROTOCOL* open_pci_io(EFI_HANDLE handle) {
    EFI_PCI_IO_PROTOCOL* pci = nullptr;
    if (handle_protocol(handle, &pci) != EFI_SUCCESS) return nullptr;
    return pci;
}

bool read_config_word(EFI_PCI_IO_PROTOCOL* pci, UINT32 offset, UINT16* value) {
    return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}
}  // namespace

void quiesce_pci_dma() {
    EFI_BOOT_SERVICES* boot = system_table->BootServices;
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    const EFI_STATUS status = boot->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL::guid, nullptr, &count, &handles);
    if (status != EFI_SUCCESS) {
        (void)print_log_message(LOG_ERR "ERROR: Failed to locate PCI I/O handles\n");
        if (handles != nullptr) (void)boot->FreePool(handles);
        return;
    }

    // Drivers first: a disconnected driver can no longer start new transfers.
    for (UINTN i = 0; i < count; ++i) {
        EFI_PCI_IO_PROTOCOL* pci = open_pci_io(handles[i]);
        if (pci == nullptr) continue;
        UINTN segment, bus, device, function;
        if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) continue;
        if (bus == 0) continue;
        UINT16 class_word = 0;
        if (!read_config_word(pci, CLASS_WORD_OFFSET, &class_word)) continue;
        if (class_word == CLASS_VGA_COMPATIBLE) continue;
        (void)boot->DisconnectController(handles[i], nullptr, nullptr);
    }

    // Then the bridges, on bus 0 too, so that nothing behind them masters the bus.
    for (UINTN i = 0; i < count; ++i) {
        EFI_PCI_IO_PROTOCOL* pci = open_pci_io(handles[i]);
        if (pci == nullptr) continue;
        UINT16 class_word = 0;
        if (!read_config_word(pci, CLASS_WORD_OFFSET, &class_word) || class_word != CLASS_PCI_TO_PCI_BRIDGE) continue;
        UINT16 command = 0;
        if (!read_config_word(pci, PCI_COMMAND_OFFSET, &command)) continue;
        if ((command & EFI_PCI_COMMAND_BUS_MASTER) == 0) continue;
        command = static_cast<UINT16>(command & ~EFI_PCI_COMMAND_BUS_MASTER);
        if (pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command) != EFI_SUCCESS)
            (void)print_log_message(LOG_ERR "ERROR: Failed to disable PCI busmastering\n");
    }

    if (handles != nullptr) (void)boot->FreePool(handles);
}

}  // namespace zimg
