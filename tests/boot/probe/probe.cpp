// The probe kernel: entered like an arm64 kernel (device tree in x0, zero in x1..x3), it reports
// what it received as "PROBE key=value" lines on the PL011 UART and powers the machine off.
//
// It checks the device tree and its /chosen node, the UEFI system table and configuration tables
// reached through /chosen, the published memory map against the /chosen memory-map properties,
// the memory-reservation entry, its own placement, the integrity of its inflated image (a
// pseudo-random block regenerated and digested, and a zeroed tail that must still be zero), and
// the PCI Command registers the boot left (through the tree's ECAM window).
//
// Numbers are printed in hexadecimal with "0x" for addresses and raw register values, in
// decimal for sizes and counts; byte strings as lower-case hexadecimal without a prefix.
#include <stddef.h>
#include <stdint.h>

#include <libfdt.h>

#include "probe_block.h"
#include "zimg/efi.h"

extern "C" {
// Declared as arrays so that the bare name is the symbol's address. Differences and offsets
// against _start then give the code size and a fault's position in the image.
extern const char _start[];
extern const char probe_code_end[];
extern const char probe_zero_tail_start[];
extern const char probe_zero_tail_end[];
extern const uint64_t probe_block[];
// A return from the power-off function counts as failure in power_off. The conduit argument takes
// conduit_hvc (0) or conduit_smc (1).
uint64_t probe_psci_call(uint64_t function, uint64_t conduit);
// base is the address the image runs at, handed over beside the four entry registers. report_image
// reads the image header through it, and the memory-map report looks up the type of memory it lies
// in.
[[noreturn]] void probe_main(uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3, uint64_t base);
[[noreturn]] void probe_exception(uint64_t slot, uint64_t esr, uint64_t elr, uint64_t far);
}

namespace {

// Stays in use when the tree is unusable or names no PL011 with a readable address, and becomes
// the console again when a fault hits the configured one.
constexpr uint64_t default_uart = 0x09000000;
constexpr uint64_t psci_system_off = 0x84000008;
constexpr uint64_t conduit_hvc = 0;
constexpr uint64_t conduit_smc = 1;
constexpr uint64_t efi_system_table_signature = 0x5453595320494249ull;  // "IBI SYST"
// Bit 63 of a descriptor's Attribute marks memory the firmware still needs after boot services
// end. The probe lists these descriptors and translates addresses through them.
constexpr uint64_t efi_memory_runtime = 1ull << 63;
// This limit and the next bound loops whose counts come from memory. A larger count is treated as
// implausible or unusable instead of being walked.
constexpr uint64_t max_config_tables = 256;
constexpr uint64_t max_descriptors = 4096;

// The only writable state: where the console is and how to power off. Both are set before the
// first line is printed, and the exception path reads them.
uint64_t uart_base;
// Preset from the exception level in probe_main, then overwritten when /psci names a method that
// find_psci_conduit recognises.
uint64_t psci_conduit;

// ---- console ---------------------------------------------------------------------------------

void put_char(char c) {
    // Offset 0x18 is the PL011 flag register, and its bit 5 (0x20) means the transmit FIFO is
    // full. Volatile makes the wait loop read the register again on each turn. When the spin limit
    // runs out, the character is written anyway.
    volatile uint32_t* const flags = reinterpret_cast<volatile uint32_t*>(uart_base + 0x18);
    volatile uint32_t* const data = reinterpret_cast<volatile uint32_t*>(uart_base);
    // Transmit FIFO full: wait, but not for ever (a wrong address must not hang the probe).
    for (uint32_t spins = 0; (*flags & 0x20) != 0 && spins < 1000000; ++spins) {
    }
    *data = static_cast<uint8_t>(c);
}

void put(const char* s) {
    for (; *s != '\0'; ++s) put_char(*s);
}

constexpr char hex_digits[] = "0123456789abcdef";

// Skips leading zero digits but stops at the last one, so zero prints as 0x0. For 0x1a0 the shift
// falls from 60 to 8, and the digits 1, a and 0 follow.
void put_hex(uint64_t v) {
    put("0x");
    int shift = 60;
    while (shift > 0 && ((v >> shift) & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) put_char(hex_digits[(v >> shift) & 0xF]);
}

// Division yields the lowest digit first, so the digits are stored and then printed backwards: 120
// is stored as 0, 2, 1. The do-while gives zero its one digit, and 24 places hold the 20 digits of
// the largest 64-bit value.
void put_dec(uint64_t v) {
    char buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) put_char(buf[--n]);
}

// Two digits per byte in memory order, with no separators, so n bytes give 2n characters and an
// empty value prints nothing after the equals sign.
void put_bytes(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        put_char(hex_digits[p[i] >> 4]);
        put_char(hex_digits[p[i] & 0xF]);
    }
}

// Data1 to Data3 print as numbers and Data4 byte by byte, which gives the usual registry form in
// upper case. memreserve_table_guid, for example, prints as 888EB0C6-8EDE-4FF5-A8F0-9AEE5CB977C2.
void put_guid(const EFI_GUID& g) {
    constexpr char upper[] = "0123456789ABCDEF";
    // Unlike put_hex, this keeps leading zeros, because a GUID has fixed field widths. Eight
    // digits start at shift 28 and two digits at shift 4.
    auto field = [&](uint64_t v, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) put_char(upper[(v >> shift) & 0xF]);
    };
    field(g.Data1, 8);
    put_char('-');
    field(g.Data2, 4);
    put_char('-');
    field(g.Data3, 4);
    put_char('-');
    field(g.Data4[0], 2);
    field(g.Data4[1], 2);
    put_char('-');
    for (int i = 2; i < 8; ++i) field(g.Data4[i], 2);
}

// Opens a line that the caller must finish with end(). Output goes straight to the UART without
// buffering, so no other record may start in between.
void begin(const char* key) {
    put("PROBE ");
    put(key);
    put_char('=');
}

void end() { put("\r\n"); }

void report_hex(const char* key, uint64_t v) {
    begin(key);
    put_hex(v);
    end();
}

void report_dec(const char* key, uint64_t v) {
    begin(key);
    put_dec(v);
    end();
}

void report_text(const char* key, const char* v) {
    begin(key);
    put(v);
    end();
}

// "PROBE <prefix><index><suffix>=" for the numbered records (tables, descriptors).
void begin_indexed(const char* prefix, uint64_t index, const char* suffix) {
    // The caller supplies the dots: prefix "mmap.rt.", index 3 and suffix ".type" give "PROBE
    // mmap.rt.3.type=".
    put("PROBE ");
    put(prefix);
    put_dec(index);
    put(suffix);
    put_char('=');
}

// ---- processor -------------------------------------------------------------------------------

uint64_t current_el() {
    // The register holds the level in bits 3:2, so a raw value of 0x8 yields 2.
    uint64_t v;
    asm volatile("mrs %0, CurrentEL" : "=r"(v));
    return (v >> 2) & 3;
}

// The level must be the one the processor runs at, because reading sctlr_el2 from EL1 would itself
// raise an exception.
uint64_t read_sctlr(uint64_t el) {
    uint64_t v;
    if (el == 2) {
        asm volatile("mrs %0, sctlr_el2" : "=r"(v));
    } else {
        asm volatile("mrs %0, sctlr_el1" : "=r"(v));
    }
    return v;
}

uint64_t read_daif() {
    uint64_t v;
    asm volatile("mrs %0, daif" : "=r"(v));
    return v;
}

[[noreturn]] void power_off() {
    (void)probe_psci_call(psci_system_off, psci_conduit);
    // Reached when the firmware call comes back, which means the machine is still on. The loop
    // then parks the processor, since a noreturn function has nowhere to go back to.
    report_text("poweroff", "failed");
    for (;;) asm volatile("wfi");
}

// ---- byte access -----------------------------------------------------------------------------

uint64_t load_be(const void* p, int n) {
    // Going byte by byte makes the result independent of the processor's byte order and of the
    // property's alignment. The bytes 00 00 10 00 become 0x1000. n may be at most 8, or the
    // leading bytes are shifted out.
    const auto* b = static_cast<const uint8_t*>(p);
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
    return v;
}

// Volatile makes the read happen as written, which matters for PCI configuration space, where the
// value comes from a device. The caller chooses T to match the field's width and supplies an
// address aligned for it.
template <typename T>
T load(uint64_t address) {
    return *reinterpret_cast<const volatile T*>(address);
}

// Compares the 16 bytes as they lie in memory, so both sides must use the EFI_GUID layout with its
// first three fields in native byte order.
bool same_guid(const EFI_GUID& a, const EFI_GUID& b) {
    const auto* x = reinterpret_cast<const uint8_t*>(&a);
    const auto* y = reinterpret_cast<const uint8_t*>(&b);
    for (int i = 0; i < 16; ++i) {
        if (x[i] != y[i]) return false;
    }
    return true;
}

// ---- device tree -----------------------------------------------------------------------------

// A /chosen property as a big-endian number, when it exists with exactly that width.
bool chosen_number(const void* fdt, int chosen, const char* name, int width, uint64_t* out) {
    int len = 0;
    const void* v = fdt_getprop(fdt, chosen, name, &len);
    // On failure *out is left untouched, so a caller that started from zero still has zero.
    if (v == nullptr || len != width) return false;
    *out = load_be(v, width);
    return true;
}

// Takes just the address part of the first "reg" entry. The parent's #address-cells sets its
// width, and one or two cells are accepted because more would not fit in 64 bits. The value is
// used as it stands, without translation through a bus's ranges.
bool node_reg_address(const void* fdt, int node, uint64_t* out) {
    int cells = fdt_address_cells(fdt, fdt_parent_offset(fdt, node));
    int len = 0;
    const void* reg = fdt_getprop(fdt, node, "reg", &len);
    if (reg == nullptr || cells < 1 || cells > 2 || len < cells * 4) return false;
    *out = load_be(reg, cells * 4);
    return true;
}

// The console: the node /chosen's stdout-path names when it is a PL011, else the first PL011.
const char* find_uart(const void* fdt) {
    // Changes uart_base only after a node has passed its checks. The returned word says which
    // route supplied the address and ends up in the uart.source line.
    int chosen = fdt_path_offset(fdt, "/chosen");
    int len = 0;
    const char* path = chosen >= 0 ? static_cast<const char*>(fdt_getprop(fdt, chosen, "stdout-path", &len))
                                   : nullptr;
    if (path != nullptr && len > 0) {
        // Options after a colon are not part of the path and must be cut off before the lookup.
        // "/pl011@9000000:115200" gives n = 14, which covers "/pl011@9000000". The length-limited
        // lookup needs no NUL there and also resolves an alias.
        int n = 0;
        while (n < len && path[n] != '\0' && path[n] != ':') ++n;
        int node = fdt_path_offset_namelen(fdt, path, n);
        uint64_t address;
        // libfdt returns 0 here for a match and a non-zero value for a mismatch or an error.
        if (node >= 0 && fdt_node_check_compatible(fdt, node, "arm,pl011") == 0 &&
            node_reg_address(fdt, node, &address)) {
            uart_base = address;
            return "stdout-path";
        }
    }
    // An offset of -1 starts the search at the beginning of the tree, root included.
    int node = fdt_node_offset_by_compatible(fdt, -1, "arm,pl011");
    uint64_t address;
    if (node >= 0 && node_reg_address(fdt, node, &address)) {
        uart_base = address;
        return "compatible";
    }
    // uart_base still holds what probe_main put there before the call.
    return "default";
}

// A null result means that the tree did not decide and psci_conduit keeps its preset value.
const char* find_psci_conduit(const void* fdt) {
    int node = fdt_path_offset(fdt, "/psci");
    if (node < 0) return nullptr;
    int len = 0;
    const char* method = static_cast<const char*>(fdt_getprop(fdt, node, "method", &len));
    // The comparisons below read three bytes, so a shorter property must be refused first. They
    // test the beginning of the value, not its terminator.
    if (method == nullptr || len < 3) return nullptr;
    if (method[0] == 's' && method[1] == 'm' && method[2] == 'c') {
        psci_conduit = conduit_smc;
        return "smc";
    }
    if (method[0] == 'h' && method[1] == 'v' && method[2] == 'c') {
        psci_conduit = conduit_hvc;
        return "hvc";
    }
    return nullptr;
}

void report_tree(const void* fdt) {
    report_dec("fdt.totalsize", fdt_totalsize(fdt));
    report_dec("fdt.rsvmap", static_cast<uint64_t>(fdt_num_mem_rsv(fdt)));
    int nodes = 0;
    // Offset 0 is the root node, so the count includes it. fdt_next_node returns a negative value
    // after the last node, which ends the loop.
    for (int node = 0; node >= 0; node = fdt_next_node(fdt, node, nullptr)) ++nodes;
    report_dec("fdt.nodes", static_cast<uint64_t>(nodes));
    int len = 0;
    const void* cells = fdt_getprop(fdt, 0, "#address-cells", &len);
    if (cells != nullptr && len == 4) report_dec("fdt.root.address-cells", load_be(cells, 4));
    // A cell count that is missing or not four bytes wide leaves its line out, so a reader of the
    // output must not expect the line in every report.
    cells = fdt_getprop(fdt, 0, "#size-cells", &len);
    if (cells != nullptr && len == 4) report_dec("fdt.root.size-cells", load_be(cells, 4));

    int chosen = fdt_path_offset(fdt, "/chosen");
    if (chosen < 0) {
        report_text("chosen", "absent");
        return;
    }
    int count = 0;
    int prop;
    // Each readable property yields two lines, its length and then its raw bytes. An empty
    // property is therefore still visible as a length of 0. Numbers appear in the tree's
    // big-endian order.
    fdt_for_each_property_offset(prop, fdt, chosen) {
        const char* name = nullptr;
        int plen = 0;
        const void* value = fdt_getprop_by_offset(fdt, prop, &name, &plen);
        if (value == nullptr || name == nullptr) continue;
        ++count;
        put("PROBE chosen.");
        put(name);
        put(".len=");
        put_dec(static_cast<uint64_t>(plen));
        end();
        put("PROBE chosen.");
        put(name);
        put_char('=');
        put_bytes(static_cast<const uint8_t*>(value), static_cast<size_t>(plen));
        end();
    }
    report_dec("chosen.count", static_cast<uint64_t>(count));
}

// ---- PCI -------------------------------------------------------------------------------------

constexpr uint64_t max_pci_functions = 64;

// A node's first "reg" entry, address and size, in its parent's cell sizes.
bool node_reg(const void* fdt, int node, uint64_t* address, uint64_t* size) {
    const int parent = fdt_parent_offset(fdt, node);
    const int address_cells = fdt_address_cells(fdt, parent);
    const int size_cells = fdt_size_cells(fdt, parent);
    int len = 0;
    const auto* reg = static_cast<const uint8_t*>(fdt_getprop(fdt, node, "reg", &len));
    // Both widths must be known before the entry can be split. With two address cells and two size
    // cells the property needs 16 bytes: the address is bytes 0 to 7 and the size bytes 8 to 15.
    if (reg == nullptr || address_cells < 1 || address_cells > 2 || size_cells < 1 || size_cells > 2 ||
        len < (address_cells + size_cells) * 4)
        return false;
    *address = load_be(reg, address_cells * 4);
    *size = load_be(reg + address_cells * 4, size_cells * 4);
    return true;
}

// Takes a bus of at most 255, a device below 32 and a function below 8, the ranges the scan
// produces. Bus 0, device 31, function 7 prints as 00:1f.7. A larger function would index past the
// digit table.
void put_bdf(uint64_t bus, uint64_t device, uint64_t function) {
    put_char(hex_digits[(bus >> 4) & 0xF]);
    put_char(hex_digits[bus & 0xF]);
    put_char(':');
    put_char(hex_digits[device >> 4]);
    put_char(hex_digits[device & 0xF]);
    put_char('.');
    put_char(hex_digits[function]);
}

// field brings its own leading dot, so a bridge's class line reads "PROBE
// pci.00:01.0.class=0x604".
void report_pci_word(uint64_t bus, uint64_t device, uint64_t function, const char* field, uint64_t value) {
    put("PROBE pci.");
    put_bdf(bus, device, function);
    put(field);
    put_char('=');
    put_hex(value);
    end();
}

// What the boot left in PCI configuration space, read through the ECAM window of the tree's
// generic host bridge: class word and Command register of every function, bus by bus from the
// first bus through the highest bus any bridge forwards to.
void report_pci(const void* fdt) {
    const int node = fdt_node_offset_by_compatible(fdt, -1, "pci-host-ecam-generic");
    uint64_t ecam = 0;
    uint64_t ecam_size = 0;
    // Without a usable host bridge the report has no pci lines at all, not even a function count
    // of zero.
    if (node < 0 || !node_reg(fdt, node, &ecam, &ecam_size)) return;
    int len = 0;
    const void* range = fdt_getprop(fdt, node, "bus-range", &len);
    // "bus-range" is two 32-bit cells, first and last bus. Without it the numbering starts at 0.
    const uint64_t first_bus = range != nullptr && len == 8 ? load_be(range, 4) : 0;
    // Each bus takes 1 MiB of the window, so a 256 MiB window starting at bus 0 ends at bus 255.
    // The tree's own last bus can lower this limit but not raise it, which keeps the reads inside
    // the window.
    uint64_t last_bus = first_bus + (ecam_size >> 20) - 1;
    if (range != nullptr && len == 8 && load_be(static_cast<const uint8_t*>(range) + 4, 4) < last_bus)
        last_bus = load_be(static_cast<const uint8_t*>(range) + 4, 4);
    report_hex("pci.ecam", ecam);

    uint64_t functions = 0;
    // Starts with the first bus alone and grows as bridges are found. Buses that no bridge
    // forwards to are not probed.
    uint64_t scan_to = first_bus;
    for (uint64_t bus = first_bus; bus <= scan_to && bus <= last_bus; ++bus) {
        for (uint64_t device = 0; device < 32; ++device) {
            for (uint64_t function = 0; function < 8; ++function) {
                // The window begins at first_bus, so the bus number is made relative before it is
                // scaled. With first_bus 0, bus 1, device 2, function 3 lies at offset 0x100000 +
                // 0x10000 + 0x3000 = 0x113000.
                const uint64_t config = ecam + ((bus - first_bus) << 20) + (device << 15) + (function << 12);
                const uint32_t id = load<uint32_t>(config);
                // A vendor ID of all ones means that nothing answers. A missing function 0 rules
                // out the whole device, while a gap among the higher functions is just skipped
                // because their numbers need not be consecutive.
                if ((id & 0xFFFF) == 0xFFFF) {
                    if (function == 0) break;
                    continue;
                }
                // After the shift the low byte is the header type: bits 0 to 6 give the layout,
                // where 1 is a PCI-to-PCI bridge, and bit 7 marks a multi-function device.
                const uint32_t header = load<uint32_t>(config + 0x0C) >> 16;
                // Past the limit functions are still counted and their bridges followed, so
                // pci.functions can exceed the number of functions listed.
                if (functions < max_pci_functions) {
                    // The upper half of this word is base class and subclass, 0x0604 for a
                    // PCI-to-PCI bridge. In the word at offset 4 the Command register is the lower
                    // half, so the Status bits above it are masked off.
                    report_pci_word(bus, device, function, ".class", load<uint32_t>(config + 0x08) >> 16);
                    report_pci_word(bus, device, function, ".command", load<uint32_t>(config + 0x04) & 0xFFFF);
                }
                ++functions;
                // A bridge forwards to its subordinate bus range; those buses follow.
                if ((header & 0x7F) == 1) {
                    // The word at 0x18 holds the primary, secondary and subordinate bus numbers
                    // from the lowest byte up. A value of 0x00030100 gives 3, so scanning
                    // continues through bus 3, still capped by last_bus.
                    const uint64_t subordinate = (load<uint32_t>(config + 0x18) >> 16) & 0xFF;
                    if (subordinate > scan_to) scan_to = subordinate;
                }
                // A single-function device may answer at the other function numbers too, so they
                // are read only when function 0 sets the multi-function bit.
                if (function == 0 && (header & 0x80) == 0) break;
            }
        }
    }
    report_dec("pci.functions", functions);
}

// ---- UEFI tables -----------------------------------------------------------------------------

constexpr EFI_GUID memory_map_table_guid = {0x800F683F, 0xD08B, 0x423A, {0xA2, 0x93, 0x96, 0x5C, 0x3C, 0x6F, 0xE2, 0xB4}};
constexpr EFI_GUID memreserve_table_guid = {0x888EB0C6, 0x8EDE, 0x4FF5, {0xA8, 0xF0, 0x9A, 0xEE, 0x5C, 0xB9, 0x77, 0xC2}};
constexpr EFI_GUID initrd_table_guid = {0x5568E427, 0x68FC, 0x4F3D, {0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68}};
constexpr EFI_GUID random_seed_table_guid = {0x1CE1E5BC, 0x7CEB, 0x42F2, {0x81, 0xE5, 0x8A, 0xAD, 0xF1, 0x80, 0xF5, 0x7B}};
constexpr EFI_GUID display_record_table_guid = {0xE03FC20A, 0x85DC, 0x406E, {0xB9, 0x0E, 0x4A, 0xB5, 0x02, 0x37, 0x1D, 0x95}};
constexpr EFI_GUID event_log_table_guid = {0xB7799CB0, 0xECA2, 0x4943, {0x96, 0x67, 0x1F, 0xAE, 0x07, 0xB7, 0x47, 0xFA}};

// The memory map the /chosen properties describe, used to turn runtime virtual addresses (the
// system table's own pointers after SetVirtualAddressMap) back into physical ones.
struct memory_map_view {
    uint64_t start = 0;
    uint64_t size = 0;
    uint64_t descriptor_size = 0;
    uint64_t descriptor_version = 0;
    // True only when all four properties were read. Otherwise some fields may be filled and others
    // still zero, so test this before using them.
    bool present = false;
};

// The test that must pass before the /chosen map is walked. The descriptor size is checked before
// it is used as a divisor, and it may exceed the structure because firmware can use larger
// descriptors.
bool usable(const memory_map_view& m) {
    return m.present && m.start != 0 && m.descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR) &&
           m.size / m.descriptor_size <= max_descriptors && (m.start & 7) == 0;
}

uint64_t to_physical(const memory_map_view& m, uint64_t address) {
    if (!usable(m)) return address;
    // Steps by the reported descriptor size, not by sizeof, because the two may differ. A partial
    // descriptor at the end is ignored.
    for (uint64_t off = 0; off + m.descriptor_size <= m.size; off += m.descriptor_size) {
        const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(m.start + off);
        if ((d->Attribute & efi_memory_runtime) == 0 || d->VirtualStart == d->PhysicalStart) continue;
        // Comparing the distance from the start avoids computing an end address that could wrap.
        // With VirtualStart 0x20000000, PhysicalStart 0x5C000000 and 16 pages, 0x20001234 becomes
        // 0x5C001234. An address that no descriptor translates is returned unchanged.
        if (address >= d->VirtualStart && address - d->VirtualStart < d->NumberOfPages * 4096) {
            return d->PhysicalStart + (address - d->VirtualStart);
        }
    }
    return address;
}

// The type of the descriptor that covers an address, or all ones when none does.
uint64_t covering_type(uint64_t start, uint64_t size, uint64_t descriptor_size, uint64_t address) {
    // descriptor_size must not be zero or the loop would not advance; the callers check it first.
    // The first descriptor that covers the address decides.
    for (uint64_t off = 0; off + descriptor_size <= size; off += descriptor_size) {
        const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(start + off);
        if (address >= d->PhysicalStart && address - d->PhysicalStart < d->NumberOfPages * 4096) return d->Type;
    }
    return ~0ull;
}

void report_memory_map(uint64_t record, const memory_map_view& chosen, uint64_t image_base, uint64_t fdt) {
    // The record is a 0x28-byte header followed directly by the descriptors. The start property in
    // /chosen is therefore compared with record + 0x28, not with the record itself.
    const uint64_t size = load<uint64_t>(record + 0x00);
    const uint64_t descriptor_size = load<uint64_t>(record + 0x08);
    const uint64_t version = load<uint32_t>(record + 0x10);
    const uint64_t key = load<uint64_t>(record + 0x18);
    const uint64_t capacity = load<uint64_t>(record + 0x20);
    const uint64_t start = record + 0x28;
    report_dec("mmap.size", size);
    report_dec("mmap.desc_size", descriptor_size);
    report_dec("mmap.desc_ver", version);
    report_hex("mmap.key", key);
    report_dec("mmap.capacity", capacity);
    report_hex("mmap.start", start);
    if (chosen.present) {
        const bool a = chosen.start == start;
        // The /chosen size properties are four bytes wide while the record holds 64-bit values, so
        // the low 32 bits are what can be compared.
        const bool b = chosen.size == (size & 0xFFFFFFFF);
        const bool c = chosen.descriptor_size == (descriptor_size & 0xFFFFFFFF);
        const bool d = chosen.descriptor_version == version;
        report_dec("mmap.agree.start", a);
        report_dec("mmap.agree.size", b);
        report_dec("mmap.agree.desc_size", c);
        report_dec("mmap.agree.desc_ver", d);
        report_dec("mmap.agree", a && b && c && d);
    } else {
        report_dec("mmap.agree", 0);
    }
    // The size test comes first because the last condition divides by descriptor_size. The header
    // values are already printed by then, so an implausible record still shows what it held.
    if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || size > capacity || size / descriptor_size > max_descriptors) {
        report_text("mmap.descriptors", "implausible");
        return;
    }
    report_dec("mmap.count", size / descriptor_size);
    // Numbers the runtime descriptors among themselves, so the index in these lines is not the
    // position in the map.
    uint64_t runtime = 0;
    for (uint64_t off = 0; off + descriptor_size <= size; off += descriptor_size) {
        const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(start + off);
        if ((d->Attribute & efi_memory_runtime) == 0) continue;
        begin_indexed("mmap.rt.", runtime, ".type");
        put_dec(d->Type);
        end();
        begin_indexed("mmap.rt.", runtime, ".phys");
        put_hex(d->PhysicalStart);
        end();
        begin_indexed("mmap.rt.", runtime, ".virt");
        put_hex(d->VirtualStart);
        end();
        begin_indexed("mmap.rt.", runtime, ".pages");
        put_dec(d->NumberOfPages);
        end();
        ++runtime;
    }
    report_dec("mmap.rt.count", runtime);
    // Here the record's own map is searched, not the /chosen view. An address that no descriptor
    // covers prints as 0xffffffffffffffff.
    report_hex("mmap.image.type", covering_type(start, size, descriptor_size, image_base));
    report_hex("mmap.fdt.type", covering_type(start, size, descriptor_size, fdt));
}

// ---- measured-boot records ---------------------------------------------------------------------

constexpr EFI_GUID tcg2_final_events_table_guid = {0x1E2ED096, 0x30E2, 0x4254, {0xBD, 0x89, 0x86, 0x3B, 0xBE, 0xF8, 0x23, 0x25}};
constexpr uint32_t ev_no_action = 3;
constexpr uint32_t ev_event_tag = 6;

// Event records are packed, so a field may lie at any address and is put together from bytes. The
// top byte is widened before its shift because it could otherwise reach the sign bit of an int.
uint32_t load_le32(uint64_t address) {
    const auto* b = reinterpret_cast<const uint8_t*>(address);
    return static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
}

// An algorithm that is not listed gives 0, which stops the walk: without the digest's length the
// next field cannot be found.
uint64_t digest_size(uint32_t algorithm) {
    switch (algorithm) {
        case 0x0004: return 20;  // SHA-1
        case 0x000B: return 32;  // SHA-256
        case 0x000C: return 48;  // SHA-384
        case 0x000D: return 64;  // SHA-512
        case 0x0012: return 32;  // SM3-256
        default: return 0;
    }
}

// One crypto-agile event at `at`: reports it when it is a tagged event and returns its length
// (0 when it cannot be walked).
uint64_t report_agile_event(const char* prefix, uint64_t index, uint64_t at, uint64_t limit) {
    // Requires at <= limit, since the subtraction is unsigned. Bounds are tested as remaining
    // space, so a huge length in the log cannot wrap a sum past the check. The 12 bytes are the
    // PCR index, event type and digest count.
    if (limit - at < 12) return 0;
    const uint32_t pcr = load_le32(at);
    const uint32_t type = load_le32(at + 4);
    const uint32_t count = load_le32(at + 8);
    uint64_t p = at + 12;
    for (uint32_t i = 0; i < count; ++i) {
        if (limit - p < 2) return 0;
        const uint64_t n = digest_size(load_le32(p) & 0xFFFF);
        if (n == 0 || limit - p < 2 + n) return 0;
        // Steps over the two-byte algorithm ID and its digest, 34 bytes for SHA-256.
        p += 2 + n;
    }
    if (limit - p < 4) return 0;
    const uint32_t size = load_le32(p);
    p += 4;
    if (limit - p < size) return 0;
    // A tagged event's data begins with a 32-bit tag and a 32-bit length, so shorter data has no
    // complete header to report.
    if (type == ev_event_tag && size >= 8) {
        begin_indexed(prefix, index, ".tag");
        put_hex(load_le32(p));
        end();
        begin_indexed(prefix, index, ".pcr");
        put_dec(pcr);
        end();
    }
    // An event with one SHA-256 digest and 16 bytes of data has length 12 + 34 + 4 + 16 = 66.
    return p + size - at;
}

// The event-log table: u32 log size, u32 final-events bytes, u8 format, then the log (a TCG 1.2
// Spec ID event, then crypto-agile events). Every tagged event is reported.
void report_event_log(uint64_t table) {
    const uint64_t size = load_le32(table);
    const uint64_t format = reinterpret_cast<const uint8_t*>(table)[8];
    report_dec("eventlog.size", size);
    report_dec("eventlog.final_bytes", load_le32(table + 4));
    report_dec("eventlog.format", format);
    // Format 2 is the crypto-agile layout, the one this walk understands. The log must hold at
    // least the 32-byte header of its first event, and 16 MiB is the most that is accepted.
    if (format != 2 || size < 32 || size > (16u << 20)) return;
    // The table header is 4 + 4 + 1 bytes with no padding, so the log starts at an odd offset and
    // needs load_le32.
    const uint64_t start = table + 9;
    const uint64_t end_of_log = start + size;
    if (load_le32(start + 4) != ev_no_action) return;
    // The first event uses the older layout: PCR, type, a 20-byte SHA-1 digest and the data size
    // at offset 28. With 37 bytes of data the agile events begin at 32 + 37 = 69.
    uint64_t at = start + 32 + load_le32(start + 28);
    uint64_t tags = 0;
    for (uint64_t i = 0; at < end_of_log && i < 4096; ++i) {
        // The index counts events of all types, so the numbers in the tagged-event lines can have
        // gaps.
        const uint64_t n = report_agile_event("eventlog.event.", i, at, end_of_log);
        if (n == 0) break;
        if (load_le32(at + 4) == ev_event_tag) ++tags;
        at += n;
    }
    report_dec("eventlog.tagged", tags);
}

// The TCG2 final-events table: u64 version, u64 event count, then crypto-agile events (those
// logged after the event log was handed out, such as the initial RAM disk's measurement).
void report_final_events(uint64_t table) {
    const uint64_t count = load<uint64_t>(table + 8);
    report_dec("finalevents.count", count);
    uint64_t at = table + 16;
    // The table states a count but no length, so a 1 MiB window serves as the limit for the walk.
    const uint64_t limit = at + (1u << 20);
    for (uint64_t i = 0; i < count && i < 1024; ++i) {
        const uint64_t n = report_agile_event("finalevents.event.", i, at, limit);
        if (n == 0) break;
        at += n;
    }
}

// The RAM disk the initrd table points at: where, how long, and an FNV-1a digest of its bytes
// that the test compares with the file it gave the firmware.
void report_initrd(uint64_t address, uint64_t size) {
    report_hex("initrd.address", address);
    report_dec("initrd.size", size);
    // Address and size are already printed, so a disk refused here is still visible, just without
    // a digest.
    if (address == 0 || size > (256ull << 20)) return;
    uint64_t h = 0xCBF29CE484222325ull;
    const auto* p = reinterpret_cast<const uint8_t*>(address);
    // FNV-1a order matters: XOR the byte in first, then multiply, wrapping modulo 2^64. An empty
    // disk leaves the starting value.
    for (uint64_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    report_hex("initrd.digest", h);
}

void report_efi(uint64_t system_table, const memory_map_view& chosen_map, uint64_t image_base, uint64_t fdt) {
    report_hex("efi.systab", system_table);
    // Null and misaligned addresses are rejected before the signature is read, because evaluation
    // stops at the first true condition.
    if (system_table == 0 || (system_table & 7) != 0 ||
        load<uint64_t>(system_table + offsetof(EFI_SYSTEM_TABLE, Hdr)) != efi_system_table_signature) {
        report_text("efi.systab.signature", "bad");
        return;
    }
    report_text("efi.systab.signature", "ok");
    report_hex("efi.systab.revision", load<uint32_t>(system_table + offsetof(EFI_TABLE_HEADER, Revision)));
    const uint64_t count = load<uint64_t>(system_table + offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries));
    const uint64_t raw = load<uint64_t>(system_table + offsetof(EFI_SYSTEM_TABLE, ConfigurationTable));
    // The pointer may be a runtime virtual address, which must be turned back into a physical one
    // before it is followed. Both forms are reported.
    const uint64_t tables = to_physical(chosen_map, raw);
    report_dec("efi.tables", count);
    report_hex("efi.tables.pointer", raw);
    report_hex("efi.tables.address", tables);
    if (count > max_config_tables || tables == 0 || (tables & 7) != 0) {
        report_text("efi.tables.list", "implausible");
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const auto* t = reinterpret_cast<const EFI_CONFIGURATION_TABLE*>(tables + i * sizeof(EFI_CONFIGURATION_TABLE));
        const uint64_t address = reinterpret_cast<uint64_t>(t->VendorTable);
        begin_indexed("efi.table.", i, "");
        put_guid(t->VendorGuid);
        end();
        begin_indexed("efi.table.", i, ".addr");
        put_hex(address);
        end();
        // A null table still gets its GUID and address lines, but nothing behind it is read.
        if (address == 0) continue;
        // The memory type the published map gives the table: what the kernel may reclaim.
        if (usable(chosen_map)) {
            begin_indexed("efi.table.", i, ".type");
            put_hex(covering_type(chosen_map.start, chosen_map.size, chosen_map.descriptor_size, address));
            end();
        }
        if (same_guid(t->VendorGuid, memory_map_table_guid)) {
            report_memory_map(address, chosen_map, image_base, fdt);
        } else if (same_guid(t->VendorGuid, memreserve_table_guid)) {
            begin("memreserve");
            put_bytes(reinterpret_cast<const uint8_t*>(address), 16);
            end();
        } else if (same_guid(t->VendorGuid, initrd_table_guid)) {
            // The table holds two 64-bit values, the disk's address and then its size.
            report_initrd(load<uint64_t>(address), load<uint64_t>(address + 8));
            if (usable(chosen_map)) {
                report_hex("initrd.type", covering_type(chosen_map.start, chosen_map.size, chosen_map.descriptor_size,
                                                        load<uint64_t>(address)));
            }
        } else if (same_guid(t->VendorGuid, random_seed_table_guid)) {
            const uint32_t size = load<uint32_t>(address);
            report_dec("randomseed.size", size);
            // The size is printed in any case, while a seed above 4096 bytes is not dumped, so a
            // damaged size cannot flood the console.
            if (size <= 4096) {
                begin("randomseed");
                put_bytes(reinterpret_cast<const uint8_t*>(address + 4), size);
                end();
            }
        } else if (same_guid(t->VendorGuid, display_record_table_guid)) {
            begin("display.record");
            put_bytes(reinterpret_cast<const uint8_t*>(address), 64);
            end();
        } else if (same_guid(t->VendorGuid, event_log_table_guid)) {
            report_event_log(address);
        } else if (same_guid(t->VendorGuid, tcg2_final_events_table_guid)) {
            report_final_events(address);
        }
    }
}

// ---- own image -------------------------------------------------------------------------------

void report_image(uint64_t base) {
    report_hex("image.base", base);
    // The lowest set bit is the largest power of two that divides the address: 0x40200000 gives
    // 0x200000. Zero has no set bit and gets the highest power instead.
    uint64_t align = base == 0 ? 1ull << 63 : base & (~base + 1);
    report_hex("image.align", align);
    // Offset 0x10 of an arm64 image header holds the image size, which includes zero-initialised
    // memory that the file does not carry.
    report_dec("image.size", load<uint64_t>(base + 0x10));
    report_dec("image.code_size", static_cast<uint64_t>(probe_code_end - _start));

    // The block: regenerate every word and fold the words actually present into the digest.
    uint64_t x = probe_block_seed;
    // Kept apart from x so that damage to one word does not upset the expected values of the words
    // after it.
    uint64_t h = probe_block_digest_start;
    uint64_t first_bad = ~0ull;
    const uint64_t words = probe_block_size / 8;
    for (uint64_t i = 0; i < words; ++i) {
        // These three shifts must match the generator that produced the block in both order and
        // amounts, or nearly every word would differ.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const uint64_t w = probe_block[i];
        // Records the byte offset of the first mismatch: word 5 gives 40. All ones means none so
        // far.
        if (w != x && first_bad == ~0ull) first_bad = i * 8;
        h = (h ^ w) * probe_block_digest_multiplier;
        h ^= h >> 29;
    }
    const bool block_ok = h == probe_block_digest && first_bad == ~0ull;
    report_dec("image.block.size", probe_block_size);
    report_hex("image.block.digest", h);
    report_hex("image.block.expected", probe_block_digest);
    if (first_bad != ~0ull) report_hex("image.block.first_bad", first_bad);
    report_text("image.block", block_ok ? "ok" : "bad");

    // The zero-initialised tail: part of the image the loader had to provide as zeros.
    const auto* tail = reinterpret_cast<const volatile uint64_t*>(probe_zero_tail_start);
    // The comparison goes by whole 64-bit words, so the linker symbols must be 8-byte aligned and
    // lie a multiple of 8 apart for the full tail to be checked.
    const uint64_t tail_bytes = static_cast<uint64_t>(probe_zero_tail_end - probe_zero_tail_start);
    uint64_t first_nonzero = ~0ull;
    for (uint64_t i = 0; i < tail_bytes / 8; ++i) {
        if (tail[i] != 0) {
            first_nonzero = i * 8;
            break;
        }
    }
    report_dec("image.tail.size", tail_bytes);
    if (first_nonzero != ~0ull) report_hex("image.tail.first_nonzero", first_nonzero);
    report_text("image.tail", first_nonzero == ~0ull ? "zero" : "dirty");
    report_dec("image.intact", block_ok && first_nonzero == ~0ull);
}

}  // namespace

extern "C" void probe_main(uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3, uint64_t base) {
    const uint64_t el = current_el();
    // Console and conduit get defaults before the tree is touched, because a fault while parsing
    // it leads to probe_exception, which needs both.
    uart_base = default_uart;
    // At EL2 an HVC would be taken to EL2 itself, so the firmware above is reached with SMC. Below
    // that, a hypervisor is assumed to answer HVC.
    psci_conduit = el == 2 ? conduit_smc : conduit_hvc;

    const void* fdt = reinterpret_cast<const void*>(x0);
    // The pointer must be non-null and 8-byte aligned before libfdt reads the header. Everything
    // that uses the tree later depends on this flag.
    const bool tree = x0 != 0 && (x0 & 7) == 0 && fdt_check_header(fdt) == 0;
    const char* uart_source = tree ? find_uart(fdt) : "default";
    const char* psci_source = tree ? find_psci_conduit(fdt) : nullptr;

    // Ends whatever unfinished line the earlier boot stages left on the console, so that the first
    // record starts in column one.
    end();
    put("PROBE start");
    end();
    report_hex("x0", x0);
    report_hex("x1", x1);
    report_hex("x2", x2);
    report_hex("x3", x3);
    report_dec("el", el);
    const uint64_t sctlr = read_sctlr(el);
    report_hex("sctlr", sctlr);
    // Bit 0 is the MMU, bit 1 alignment checking, bit 2 the data cache and bit 12 the instruction
    // cache. The raw value 0x1005 reports m=1, a=0, c=1, i=1.
    report_dec("sctlr.m", sctlr & 1);
    report_dec("sctlr.a", (sctlr >> 1) & 1);
    report_dec("sctlr.c", (sctlr >> 2) & 1);
    report_dec("sctlr.i", (sctlr >> 12) & 1);
    report_hex("daif", read_daif());
    report_hex("uart", uart_base);
    report_text("uart.source", uart_source);
    report_text("psci", psci_conduit == conduit_smc ? "smc" : "hvc");
    report_text("psci.source", psci_source != nullptr ? "tree" : "default");

    report_image(base);

    report_dec("fdt.valid", tree);
    if (tree) {
        report_tree(fdt);
        int chosen = fdt_path_offset(fdt, "/chosen");
        uint64_t system_table = 0;
        if (chosen >= 0 && chosen_number(fdt, chosen, "vorna,uefi-system-table", 8, &system_table)) {
            memory_map_view map;
            // Reading stops at the first property that is missing or has the wrong width, and
            // present then stays false. report_efi still runs, but without address translation or
            // memory types from this map.
            map.present = chosen_number(fdt, chosen, "vorna,uefi-mmap-start", 8, &map.start) &&
                          chosen_number(fdt, chosen, "vorna,uefi-mmap-size", 4, &map.size) &&
                          chosen_number(fdt, chosen, "vorna,uefi-mmap-desc-size", 4, &map.descriptor_size) &&
                          chosen_number(fdt, chosen, "vorna,uefi-mmap-desc-ver", 4, &map.descriptor_version);
            report_efi(system_table, map, base, x0);
        }
        // Does not depend on the UEFI properties. It runs last, so a fault in configuration space
        // comes after the other results are already printed.
        report_pci(fdt);
    }
    put("PROBE done");
    end();
    power_off();
}

// Reports and powers off without returning to the faulting code. A run therefore ends with either
// "PROBE done" or "PROBE fault", which tells a complete report from a cut-off one.
extern "C" void probe_exception(uint64_t slot, uint64_t esr, uint64_t elr, uint64_t far) {
    // A fault on the console itself (a tree naming a UART that is not there) is reported on the
    // default one.
    if (far - uart_base < 0x1000) uart_base = default_uart;
    end();
    report_dec("fault.vector", slot);
    report_hex("fault.esr", esr);
    report_hex("fault.elr", elr);
    // Relative to the start of the image, so the value can be matched with a listing wherever the
    // image was loaded.
    report_hex("fault.elr.offset", elr - reinterpret_cast<uint64_t>(_start));
    report_hex("fault.far", far);
    put("PROBE fault");
    end();
    power_off();
}
