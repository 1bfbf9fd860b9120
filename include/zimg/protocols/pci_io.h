// EFI_PCI_IO_PROTOCOL: one PCI function's configuration space, BARs, DMA mapping and location.
#pragma once

#include "zimg/efi.h"

using EFI_PCI_IO_PROTOCOL_WIDTH = UINT32;
// The low two bits of a width give the log2 of the access size: EfiPciIoWidthFifoUint32 is 6, 6 &
// 3 = 2, so 4 bytes. In this first group both the device offset and the buffer pointer advance.
// Count is in units of this size, not bytes.
constexpr EFI_PCI_IO_PROTOCOL_WIDTH EfiPciIoWidthUint8 = 0;
constexpr EFI_PCI_IO_PROTOCOL_WIDTH EfiPciIoWidthUint16 = 1;
constexpr EFI_PCI_IO_PROTOCOL_WIDTH EfiPciIoWidthUint32 = 2;
constexpr EFI_PCI_IO_PROTOCOL_WIDTH EfiPciIoWidthUint64 = 3;
// FIFO widths keep the device offset fixed while the buffer advances, as needed to drain or feed a
// data register.
constexpr EFI_PCI_IO_PROTOCOL_WIDTH EfiPciIoWidthFifoUint8 = 4;
constexpr EFI_PCI_IO_PROTOCOL_WIDTH EfiPciIoWidthFifoUint16 = 5;
constexpr EFI_PCI_IO_PROTOCOL_WIDTH EfiPciIoWidthFifoUint32 = 6;
constexpr EFI_PCI_IO_PROTOCOL_WIDTH EfiPciIoWidthFifoUint64 = 7;
// Fill widths do the reverse: the offset advances while the same buffer element is used again, so
// one value can be written across a range.
constexpr EFI_PCI_IO_PROTOCOL_WIDTH EfiPciIoWidthFillUint8 = 8;
constexpr EFI_PCI_IO_PROTOCOL_WIDTH EfiPciIoWidthFillUint16 = 9;
constexpr EFI_PCI_IO_PROTOCOL_WIDTH EfiPciIoWidthFillUint32 = 10;
constexpr EFI_PCI_IO_PROTOCOL_WIDTH EfiPciIoWidthFillUint64 = 11;
constexpr EFI_PCI_IO_PROTOCOL_WIDTH EfiPciIoWidthMaximum = 12;

using EFI_PCI_IO_PROTOCOL_OPERATION = UINT32;
// Directions are seen from the device: a bus-master read has the device read host memory, as when
// data is sent to a disk.
constexpr EFI_PCI_IO_PROTOCOL_OPERATION EfiPciIoOperationBusMasterRead = 0;
constexpr EFI_PCI_IO_PROTOCOL_OPERATION EfiPciIoOperationBusMasterWrite = 1;
// For memory that the CPU and device both use while it stays mapped, such as a descriptor ring.
// Such memory must come from AllocateBuffer.
constexpr EFI_PCI_IO_PROTOCOL_OPERATION EfiPciIoOperationBusMasterCommonBuffer = 2;

using EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION = UINT32;
// Get and Supported report through the Result argument of Attributes, the first giving what is set
// now and the second what could be set.
constexpr EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION EfiPciIoAttributeOperationGet = 0;
// Set replaces the whole attribute set, so bits left out are turned off. Enable and Disable touch
// only the bits passed in.
constexpr EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION EfiPciIoAttributeOperationSet = 1;
constexpr EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION EfiPciIoAttributeOperationEnable = 2;
constexpr EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION EfiPciIoAttributeOperationDisable = 3;
constexpr EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION EfiPciIoAttributeOperationSupported = 4;

// Configuration-space offsets and the command register's bits.
constexpr UINT32 PCI_VENDOR_ID_OFFSET = 0x00;
constexpr UINT32 PCI_COMMAND_OFFSET = 0x04;
// Not aligned to 2 or 4, so read it as three Uint8 accesses. The base class comes last, at 0x0b.
constexpr UINT32 PCI_CLASSCODE_OFFSET = 0x09;  // programming interface, subclass, base class
constexpr UINT16 EFI_PCI_COMMAND_IO_SPACE = 0x0001;
constexpr UINT16 EFI_PCI_COMMAND_MEMORY_SPACE = 0x0002;
constexpr UINT16 EFI_PCI_COMMAND_BUS_MASTER = 0x0004;
constexpr UINT8 PCI_CLASS_BRIDGE = 0x06;
constexpr UINT8 PCI_CLASS_BRIDGE_P2P = 0x04;

// Declared early because the function types below take a pointer to the structure that holds them.
struct EFI_PCI_IO_PROTOCOL;

using EFI_PCI_IO_PROTOCOL_POLL_IO_MEM = EFI_STATUS(EFIAPI*)(EFI_PCI_IO_PROTOCOL* This,
                                                            EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                                            UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay,
                                                            UINT64* Result);
using EFI_PCI_IO_PROTOCOL_IO_MEM = EFI_STATUS(EFIAPI*)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID* Buffer);
using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS(EFIAPI*)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID* Buffer);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
    EFI_PCI_IO_PROTOCOL_IO_MEM Read;
    EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_PCI_IO_PROTOCOL_CONFIG Read;
    EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
    static constexpr EFI_GUID guid = {0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
    // Repeats the read until (value & Mask) == Value or the Delay, in units of 100 ns, runs out.
    // Result receives the last value read either way.
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    // Configuration space takes no BAR index, hence its own function type with a 32-bit offset.
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    EFI_STATUS(EFIAPI* CopyMem)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
                                UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count);
    // NumberOfBytes is both input and output: the mapping may cover less than was asked for, so
    // check it and map the rest in further transfers. Give the device DeviceAddress, which can
    // differ from HostAddress, and keep Mapping for Unmap.
    EFI_STATUS(EFIAPI* Map)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID* HostAddress,
                            UINTN* NumberOfBytes, EFI_PHYSICAL_ADDRESS* DeviceAddress, VOID** Mapping);
    // Call this after a bus-master write and before the CPU reads the data, since a bounce buffer
    // may be copied back only here.
    EFI_STATUS(EFIAPI* Unmap)(EFI_PCI_IO_PROTOCOL* This, VOID* Mapping);
    EFI_STATUS(EFIAPI* AllocateBuffer)(EFI_PCI_IO_PROTOCOL* This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                       UINTN Pages, VOID** HostAddress, UINT64 Attributes);
    // Pages must match the count given to AllocateBuffer, and the buffer must be unmapped first.
    EFI_STATUS(EFIAPI* FreeBuffer)(EFI_PCI_IO_PROTOCOL* This, UINTN Pages, VOID* HostAddress);
    EFI_STATUS(EFIAPI* Flush)(EFI_PCI_IO_PROTOCOL* This);
    EFI_STATUS(EFIAPI* GetLocation)(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber, UINTN* BusNumber,
                                    UINTN* DeviceNumber, UINTN* FunctionNumber);
    EFI_STATUS(EFIAPI* Attributes)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                   UINT64 Attributes, UINT64* Result);
    // Resources, when requested, is a list allocated for the caller, who frees it with FreePool.
    EFI_STATUS(EFIAPI* GetBarAttributes)(EFI_PCI_IO_PROTOCOL* This, UINT8 BarIndex, UINT64* Supports,
                                         VOID** Resources);
    EFI_STATUS(EFIAPI* SetBarAttributes)(EFI_PCI_IO_PROTOCOL* This, UINT64 Attributes, UINT8 BarIndex,
                                         UINT64* Offset, UINT64* Length);
    UINT64 RomSize;
    VOID* RomImage;
};
// The offsets follow from 8-byte pointers: two poll entries take 16 bytes, then Mem and Io take 16
// each, which puts Pci at 48. A member added or moved would make callers jump through the wrong
// slot.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 16);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 112);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 120);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);
