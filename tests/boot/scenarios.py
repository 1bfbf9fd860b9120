"""The boot scenarios: one row each. A row says how the firmware is started and what it is given,
which console lines must and must not appear, and which values the probe kernel must report.

Launch paths:
  direct     the probe kernel itself as QEMU's -kernel, without firmware
  kernel     the boot image as -kernel on the firmware; LoadOptions are exactly the -append text
  removable  the boot image as \\EFI\\BOOT\\BOOTAA64.EFI on a FAT volume; empty LoadOptions
  chain      our chain loader (as \\EFI\\BOOT\\BOOTAA64.EFI) starts \\boot.efi with LoadImage and
             StartImage, with LoadOptions exactly `load_options` (or the UTF-16 `cmdline` and a
             NUL), and prints "CHAIN status=0x..." with what the image returned; it can leave a
             random-seed table (`earlier_seed`) and a "RandomSeed" variable (`seed_variable`)
  shell      the UEFI shell runs startup.nsh from a FAT volume ("boot.efi CMDLINE"); LoadOptions
             are the whole typed line, program name included; other files lie on the same volume

Outcomes:
  done       the probe kernel must print "PROBE done" (a complete boot)
  returns    the stub must give control back: the probe kernel must not start
  lines      only the expected lines matter (the boot may go either way)

A row whose `enabled` is a string is kept but not run yet; the string says what it waits for."""
import dataclasses
import re
import subprocess
from typing import Optional

# The firmware's own lines once the stub has given control back: after a -kernel start it goes
# on with its boot options; after a boot option it reports that the option failed.
RETURN_MARKERS = {
    "kernel": r"^BdsDxe: (loading|failed to load|starting) Boot\d+",
    "removable": r"^BdsDxe: failed to start Boot\d+",
    "shell": r"^FS0:\\>(?! boot\.efi)",
    "chain": r"^CHAIN (status|error)=",
}
EFI_MEMORY_RUNTIME = 1 << 63
EFI_LOADER_CODE = 1
EFI_LOADER_DATA = 2
EFI_ACPI_RECLAIM_MEMORY = 9

# The memory type each table the stub publishes lives in (reclaimable tables are the kernel's
# to keep; the memory-reservation entry and the initrd table are loader data).
TABLE_MEMORY_TYPES = {
    "800F683F-D08B-423A-A293-965C3C6FE2B4": EFI_ACPI_RECLAIM_MEMORY,  # final memory map
    "888EB0C6-8EDE-4FF5-A8F0-9AEE5CB977C2": EFI_LOADER_DATA,          # memory reservations
    "E03FC20A-85DC-406E-B90E-4AB502371D95": EFI_ACPI_RECLAIM_MEMORY,  # display record
    "B7799CB0-ECA2-4943-9667-1FAE07B747FA": EFI_ACPI_RECLAIM_MEMORY,  # event log
    "1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B": EFI_ACPI_RECLAIM_MEMORY,  # random seed
    "5568E427-68FC-4F3D-AC74-CA555231CC68": EFI_LOADER_DATA,          # initrd table
}


@dataclasses.dataclass
class Scenario:
    name: str
    launch: str = "kernel"
    cmdline: Optional[str] = None
    machine: str = ""
    qemu: tuple = ()
    initrd: Optional[bytes] = None
    load_options: Optional[bytes] = None
    earlier_seed: Optional[bytes] = None   # chain: a random-seed table left by the loader
    seed_variable: Optional[bytes] = None  # chain: the "RandomSeed" variable the loader sets
    files: dict = dataclasses.field(default_factory=dict)
    corrupt_payload: bool = False
    scramble_header: bool = False  # container fields between "MZ" and the PE header offset overwritten
    swtpm: bool = False
    keys: tuple = ()  # (regex, bytes): typed on the serial console once a line matches
    secure_boot: bool = False  # the firmware enforces Secure Boot with the snakeoil test key
    signed: bool = False       # the image is signed with that key
    expect: tuple = ()
    forbid: tuple = ()
    probe: dict = dataclasses.field(default_factory=dict)
    checks: tuple = ()
    outcome: str = "done"
    enabled: object = True
    timeout: float = 60.0
    settle: float = 0.5

    def returned(self, lines):
        """Whether the console shows the firmware going on after the stub gave control back
        (known for the paths where the firmware itself started the image)."""
        marker = RETURN_MARKERS.get(self.launch)
        return marker is not None and any(re.search(marker, l) for l in lines)

    def outcome_seen(self, lines):
        if any(l.startswith("PROBE done") or l.startswith("PROBE fault") for l in lines):
            return True
        returned = self.returned(lines)
        expected = all(any(re.search(e, l) for l in lines) for e in self.expect)
        if self.outcome == "returns" and self.launch in RETURN_MARKERS:
            return returned and expected
        if returned:
            return True
        return self.outcome in ("returns", "lines") and bool(self.expect) and expected

    def judge(self, lines, report):
        problems = []
        for e in self.expect:
            if not any(re.search(e, l) for l in lines):
                problems.append(f"expected a line matching {e!r}")
        for e in self.forbid:
            bad = [l for l in lines if re.search(e, l)]
            if bad:
                problems.append(f"forbidden line {bad[0]!r} (matches {e!r})")
        if "fault" in report:
            problems.append("the probe kernel took an exception: esr={} elr={} far={}".format(
                report.get("fault.esr"), report.get("fault.elr"), report.get("fault.far")))
        if self.outcome == "done" and "done" not in report:
            problems.append("the probe kernel did not report done")
        if self.outcome == "returns" and "start" in report:
            problems.append("the probe kernel started, but the stub was expected to return")
        if self.outcome == "returns" and self.launch in RETURN_MARKERS and not self.returned(lines):
            problems.append("the firmware did not go on after the stub (no sign that it returned)")
        if self.outcome == "done" and "done" in report:
            for key, want in self.probe.items():
                got = report.get(key)
                if want is None:
                    if got is not None:
                        problems.append(f"PROBE {key}={got}, expected it absent")
                elif callable(want):
                    if got is None or not want(got):
                        problems.append(f"PROBE {key}={got} does not satisfy {getattr(want, 'what', 'the check')}")
                elif got != want:
                    problems.append(f"PROBE {key}={got}, expected {want}")
            for check in self.checks:
                problems += check(report, lines)
        return problems


# ---- value checks ------------------------------------------------------------------------------

def number(v):
    return int(v, 0)


def described(what):
    def wrap(f):
        f.what = what
        return f
    return wrap


def at_least(n):
    return described(f">= {n:#x}")(lambda v: number(v) >= n)


def nonzero():
    return described("!= 0")(lambda v: number(v) != 0)


def text_hex(text):
    """A /chosen string property as the probe prints it: its bytes and the NUL, in hex."""
    return (text.encode() + b"\0").hex()


def runtime_descriptors(report):
    n = int(report.get("mmap.rt.count", "0"))
    return [(number(report[f"mmap.rt.{i}.phys"]), number(report[f"mmap.rt.{i}.virt"]),
             int(report[f"mmap.rt.{i}.pages"])) for i in range(n)]


def check_identity_runtime_map(report, lines):
    """No virtual map: every runtime descriptor keeps VirtualStart = PhysicalStart."""
    rt = runtime_descriptors(report)
    if not rt:
        return ["the published memory map lists no runtime descriptor"]
    return [f"runtime descriptor {p:#x} has VirtualStart {v:#x}" for p, v, _ in rt if v != p]


def check_virtual_runtime_map(report, lines):
    """A virtual map was set up: the regions are laid out from 0x20000000 in map order, each at
    64 KiB (2 MiB for large 2 MiB-aligned ones) with the low 16 bits of its address kept."""
    rt = runtime_descriptors(report)
    if not rt:
        return ["the published memory map lists no runtime descriptor"]
    problems = []
    cursor = 0x20000000
    for phys, virt, pages in rt:
        size = pages * 4096 + (phys & 0xFFFF)
        mask = 0x1FFFFF if size >= 0x200000 and phys & 0x1FFFFF == 0 else 0xFFFF
        aligned = ((cursor - 1) | mask) + 1
        if virt != aligned + (phys & 0xFFFF):
            problems.append(f"runtime descriptor {phys:#x}: VirtualStart {virt:#x}, expected {aligned + (phys & 0xFFFF):#x}")
        cursor = aligned + size
    return problems


def check_complete_handoff(report, lines):
    """What every complete boot through the stub hands over."""
    problems = []
    want = {"x1": "0x0", "x2": "0x0", "x3": "0x0", "fdt.valid": "1", "fdt.rsvmap": "0",
            "image.intact": "1", "efi.systab.signature": "ok", "mmap.agree": "1",
            "memreserve": "00" * 16, "chosen.vorna,uefi-system-table.len": "8",
            "chosen.vorna,uefi-mmap-start.len": "8", "chosen.vorna,uefi-mmap-size.len": "4",
            "chosen.vorna,uefi-mmap-desc-size.len": "4", "chosen.vorna,uefi-mmap-desc-ver.len": "4",
            "mmap.image.type": hex(EFI_LOADER_CODE), "mmap.fdt.type": hex(EFI_LOADER_DATA)}
    for k, v in want.items():
        if report.get(k) != v:
            problems.append(f"PROBE {k}={report.get(k)}, expected {v}")
    for key, guid in report.items():
        if key.startswith("efi.table.") and key.count(".") == 2 and guid in TABLE_MEMORY_TYPES:
            got = report.get(key + ".type")
            if got is None or number(got) != TABLE_MEMORY_TYPES[guid]:
                problems.append(f"table {guid} lies in memory of type {got}, expected {TABLE_MEMORY_TYPES[guid]}")
    if "initrd.type" in report and number(report["initrd.type"]) != EFI_LOADER_DATA:
        problems.append(f"the initrd lies in memory of type {report['initrd.type']}, expected loader data")
    if number(report.get("x0", "0")) == 0:
        problems.append("x0 holds no device tree")
    if number(report.get("image.align", "0")) < 0x10000:
        problems.append(f"image base {report.get('image.base')} is not 64 KiB aligned")
    systab = report.get("chosen.vorna,uefi-system-table")
    if systab is None or int(systab, 16) != number(report.get("efi.systab", "0")):
        problems.append("vorna,uefi-system-table does not name the system table the probe read")
    return problems


TAG_INITRD = 0x8F3B22EC
TAG_LOAD_OPTIONS = 0x8F3B22ED


def tagged_event(where, tag):
    """A tagged event with that ID, measured into PCR 9, in the event-log table ("eventlog") or
    in the firmware's final-events table ("finalevents")."""
    def check(report, lines):
        for key, value in report.items():
            if key.startswith(where + ".event.") and key.endswith(".tag") and number(value) == tag:
                pcr = report.get(key[: -len(".tag")] + ".pcr")
                return [] if pcr == "9" else [f"tagged event {tag:#x} measured into PCR {pcr}"]
        return [f"no tagged event {tag:#x} in the {where} records"]
    return check


def seed_merged(rng_bytes, variable=b"", earlier=b""):
    """The random-seed table holds the RNG's bytes, then the variable's, then the earlier table's."""
    def check(report, lines):
        size = len(rng_bytes) if isinstance(rng_bytes, bytes) else rng_bytes
        want = size + len(variable) + len(earlier)
        if report.get("randomseed.size") != str(want):
            return [f"random seed of {report.get('randomseed.size')} bytes, expected {want}"]
        seed = bytes.fromhex(report.get("randomseed", ""))
        problems = []
        if seed[size:size + len(variable)] != variable:
            problems.append("the random seed does not carry the RandomSeed variable's bytes after the RNG's")
        if earlier and seed[-len(earlier):] != earlier:
            problems.append("the random seed does not end with the earlier table's seed")
        return problems
    return check


def in_order(*patterns):
    """The lines appear in this order (others may come between)."""
    def check(report, lines):
        at = 0
        for p in patterns:
            while at < len(lines) and not re.search(p, lines[at]):
                at += 1
            if at == len(lines):
                return [f"no line matching {p!r} after the ones before it"]
            at += 1
        return []
    return check


def pci_command(report, bdf):
    v = report.get(f"pci.{bdf}.command")
    return None if v is None else number(v)


def pci_command_text(report, bdf):
    v = pci_command(report, bdf)
    return "absent" if v is None else hex(v)


def pci_commands_other_than(report, expected):
    """A problem for each function whose Command register is not the one expected of it."""
    return [f"PCI {bdf}: Command {pci_command_text(report, bdf)}, expected {want:#x}"
            for bdf, want in expected.items() if pci_command(report, bdf) != want]


def check_pci_as_the_firmware_left_it(report, lines):
    """Without the quiesce every function keeps the Command register the firmware gave it."""
    return pci_commands_other_than(report, PCI_FIRMWARE_COMMANDS)


def check_pci_quiesced(report, lines):
    """The bridge stops mastering the bus with its other Command bits as the firmware left them;
    the device behind it lost its driver and masters no more; the one on bus 0 kept its driver
    and is untouched."""
    problems = pci_commands_other_than(report, {
        PCI_BRIDGE: PCI_FIRMWARE_COMMANDS[PCI_BRIDGE] & ~PCI_BUS_MASTER,
        PCI_ON_BUS0: PCI_FIRMWARE_COMMANDS[PCI_ON_BUS0],
    })
    behind = pci_command(report, PCI_BEHIND_BRIDGE)
    if behind is None or behind & PCI_BUS_MASTER:
        problems.append(f"PCI {PCI_BEHIND_BRIDGE} off bus 0: Command {pci_command_text(report, PCI_BEHIND_BRIDGE)}, "
                        "expected bus mastering off")
    return problems


def bootargs(text):
    """"bootargs" is the command line; an empty one writes none."""
    def check(report, lines):
        got = report.get("chosen.bootargs")
        want = text_hex(text) if text else None
        if got != want:
            return [f"bootargs {got!r}, expected {want!r} ({text!r})"]
        return []
    return check


def kaslr_seed(present):
    def check(report, lines):
        got = report.get("chosen.kaslr-seed.len")
        if present and got != "8":
            return [f"kaslr-seed length {got}, expected 8"]
        if not present and got is not None:
            return [f"kaslr-seed present (length {got}), expected none"]
        return []
    return check


def truncated_length(text, limit=2048):
    """Where a too-long ASCII command line is cut: before the last white space met (outside
    quotes) within the first `limit` bytes."""
    count = safe = 0
    quoted = False
    for ch in text:
        if ch == '"':
            quoted = not quoted
        elif not quoted and ch in "\t\v\f\r ":
            safe = count
        count += 1
        if count >= limit:
            return safe
    return None


def fnv1a(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & ((1 << 64) - 1)
    return h


def initrd_delivered(data):
    """The probe found the RAM disk through the initrd table, byte for byte."""
    def check(report, lines):
        problems = []
        if report.get("initrd.size") != str(len(data)):
            problems.append(f"initrd.size {report.get('initrd.size')}, expected {len(data)}")
        elif report.get("initrd.digest") != hex(fnv1a(data)):
            problems.append(f"initrd.digest {report.get('initrd.digest')}, expected {fnv1a(data):#x}")
        if number(report.get("initrd.address", "1")) & 0xFFFF:
            problems.append(f"initrd at {report.get('initrd.address')} is not 64 KiB aligned")
        return problems
    return check


def display_record(report):
    """The 64-byte display record the probe found, decoded; None when there is none."""
    raw = report.get("display.record")
    if raw is None:
        return None
    b = bytes.fromhex(raw)
    u16 = lambda o: int.from_bytes(b[o:o + 2], "little")
    u32 = lambda o: int.from_bytes(b[o:o + 4], "little")
    return {"kind": b[0x0F], "width": u16(0x12), "height": u16(0x14), "bpp": u16(0x16),
            "base": u32(0x18) | u32(0x3A) << 32, "size": u32(0x1C), "stride": u16(0x24),
            "red": (b[0x26], b[0x27]), "green": (b[0x28], b[0x29]), "blue": (b[0x2A], b[0x2B]),
            "pad": (b[0x2C], b[0x2D]), "one": u16(0x32), "flags": u32(0x36)}


def display(width, height):
    """A display record for a 32-bit BGR mode of that resolution (what ramfb offers)."""
    def check(report, lines):
        d = display_record(report)
        if d is None:
            return ["no display record among the configuration tables"]
        want = {"kind": 0x70, "width": width, "height": height, "bpp": 32, "stride": width * 4,
                "size": height * width * 4, "red": (8, 16), "green": (8, 8), "blue": (8, 0), "pad": (8, 24),
                "one": 1}
        problems = [f"display record {k}={d[k]}, expected {v}" for k, v in want.items() if d[k] != v]
        if d["flags"] & 1 == 0 or d["base"] == 0:
            problems.append(f"display record flags {d['flags']:#x} base {d['base']:#x}")
        return problems
    return check


# ---- test files --------------------------------------------------------------------------------

TEST_BOARD_DTS = """/dts-v1/;
/memreserve/ 0x48000000 0x10000;
/memreserve/ 0x49000000 0x10000;
/ {
    #address-cells = <2>;
    #size-cells = <2>;
    model = "zimg test board";
    chosen {
        zimg,board = "from-file";
        bootargs = "replaced by the stub";
    };
    memory@40000000 {
        device_type = "memory";
        reg = <0x0 0x40000000 0x0 0x40000000>;
    };
    pl011@9000000 {
        compatible = "arm,pl011", "arm,primecell";
        reg = <0x0 0x09000000 0x0 0x1000>;
    };
};
"""


def test_board_dtb(_boot=None):
    return subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-"], input=TEST_BOARD_DTS.encode(),
                          capture_output=True, check=True).stdout


def bad_magic_dtb(_boot=None):
    data = bytearray(test_board_dtb())
    data[0:4] = b"\xde\xad\xbe\xef"
    return bytes(data)


def truncated_dtb(_boot=None):
    data = test_board_dtb()
    return data[: len(data) - 64]


# 100,000 bytes of a fixed pseudo-random sequence: an odd size, and no run of equal bytes.
TEST_INITRD = bytes((i * 2654435761 >> 13) & 0xFF for i in range(100000))


# ---- the table ---------------------------------------------------------------------------------

LONG_CMDLINE = " ".join(f"opt{i:04d}=value" for i in range(300))[:3000]
LONG_KEPT = truncated_length(LONG_CMDLINE)

ERR_NO_DTB = (r"^EFI stub: ERROR: Unable to construct new device tree\.$",
              r"^EFI stub: ERROR: Failed to update FDT and exit boot services$")
VIRTIO_RNG = ("-device", "virtio-rng-pci")
# A root port (a PCI-to-PCI bridge on bus 0) with a device behind it on bus 1, and a device on
# bus 0 itself. With acpi=off the firmware's tree names the ECAM window the probe reads them
# through, and the firmware leaves the bridge mastering the bus (with ACPI it clears that bit
# itself, so a bridge would show nothing). What the firmware leaves in their Command registers
# (I/O 0x1, memory 0x2, bus master 0x4) when nothing quiesces them is pinned by the control
# row, so that the quiesce row's cleared bits mean something.
PCI_DEVICES = ("-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=0x3", "-device", "virtio-rng-pci,bus=rp1",
               "-device", "virtio-rng-pci,bus=pcie.0,addr=0x4")
PCI_BRIDGE, PCI_BEHIND_BRIDGE, PCI_ON_BUS0 = "00:03.0", "01:00.0", "00:04.0"
PCI_CLASSES = {f"pci.{PCI_BRIDGE}.class": "0x604", f"pci.{PCI_BEHIND_BRIDGE}.class": "0xff",
               f"pci.{PCI_ON_BUS0}.class": "0xff"}
PCI_FIRMWARE_COMMANDS = {PCI_BRIDGE: 0x7, PCI_BEHIND_BRIDGE: 0x6, PCI_ON_BUS0: 0x5}
PCI_BUS_MASTER = 0x4

SCENARIOS = [
    Scenario(
        "probe.direct", launch="direct", cmdline="probe direct boot",
        probe={"x1": "0x0", "x2": "0x0", "x3": "0x0", "el": "1", "fdt.valid": "1", "image.intact": "1",
               "image.block": "ok", "image.tail": "zero", "uart.source": "stdout-path", "psci.source": "tree",
               "chosen.bootargs": text_hex("probe direct boot"), "x0": nonzero()},
        timeout=30),
    Scenario("stub.starts", cmdline="efi=debug", expect=(r"^EFI stub: ",), outcome="lines", timeout=60),

    # Inflation.
    Scenario("stub.intact", cmdline="intact payload", forbid=(r"ERROR:",), probe={"display.record": None},
             checks=(check_complete_handoff, bootargs("intact payload"))),
    # Nothing reads the container header: a boot with its fields overwritten is the same boot.
    Scenario("stub.header.scrambled", cmdline="scrambled header", scramble_header=True, forbid=(r"ERROR:",),
             probe={"display.record": None}, checks=(check_complete_handoff, bootargs("scrambled header"))),
    Scenario("stub.inflate.clean", cmdline="efi=debug", forbid=(r"ERROR:",), outcome="lines"),
    Scenario("stub.corrupt", corrupt_payload=True,
             expect=(r"^EFI stub: ERROR: ZSTD-decompression failed with status \d+$",),
             outcome="returns"),
    Scenario("stub.corrupt.quiet", corrupt_payload=True, cmdline="quiet",
             forbid=(r"ZSTD-decompression failed",), outcome="returns"),
    Scenario("stub.debug", cmdline="efi=debug", expect=(r"^EFI stub: Decompressing Vorna Kernel\.\.\.$",),
             outcome="lines"),

    # Exact load options and the status the stub returns to the image that started it.
    Scenario("stub.chain.corrupt", launch="chain", corrupt_payload=True, cmdline="chained",
             expect=(r"^EFI stub: ERROR: ZSTD-decompression failed with status \d+$",
                     r"^CHAIN status=0x8000000000000001$"), outcome="returns"),
    Scenario("stub.chain.tree_refused", launch="chain", cmdline="dtb=\\bad.dtb", files={"bad.dtb": bad_magic_dtb},
             expect=(r"^EFI stub: ERROR: Device Tree header not valid!$",) + ERR_NO_DTB +
                    (r"^CHAIN status=0x8000000000000001$",), outcome="returns"),
    Scenario("stub.chain.options.lf", launch="chain", load_options="efi=debug\nquiet\0".encode("utf-16-le"),
             expect=(r"^EFI stub: Decompressing Vorna Kernel\.\.\.$",), outcome="lines"),
    Scenario("stub.chain.options.nul", launch="chain", load_options="efi=debug\0quiet\0".encode("utf-16-le"),
             expect=(r"^EFI stub: Decompressing Vorna Kernel\.\.\.$",), outcome="lines"),
    Scenario("stub.chain.options.odd", launch="chain", load_options="quiet efi=debug".encode("utf-16-le") + b"q",
             expect=(r"^EFI stub: Decompressing Vorna Kernel\.\.\.$",), outcome="lines"),
    Scenario("stub.chain.options.utf8", launch="chain", cmdline="efi=debug caf\u00e9 \u20ac \U0001F600",
             checks=(check_complete_handoff, bootargs("efi=debug caf\u00e9 \u20ac \U0001F600"))),

    # Placement and the KASLR seed.
    Scenario("stub.nokaslr", cmdline="efi=debug nokaslr", qemu=VIRTIO_RNG,
             expect=(r"^EFI stub: KASLR disabled on kernel command line$",),
             forbid=(r"EFI_RNG_PROTOCOL unavailable",),
             probe={"image.align": at_least(0x200000)},
             checks=(check_complete_handoff, kaslr_seed(False), bootargs("efi=debug nokaslr"))),
    Scenario("stub.norng", cmdline="efi=debug",
             expect=(r"^EFI stub: EFI_RNG_PROTOCOL unavailable$",), probe={"randomseed.size": None},
             checks=(check_complete_handoff, kaslr_seed(False), bootargs("efi=debug"),
                     in_order(r"^EFI stub: Decompressing Vorna Kernel\.\.\.$", r"^EFI stub: EFI_RNG_PROTOCOL unavailable$",
                              r"^EFI stub: Generating empty DTB$", r"^EFI stub: Exiting boot services\.\.\.$",
                              r"^PROBE start$"))),
    Scenario("stub.rng", cmdline="efi=debug with rng", qemu=VIRTIO_RNG,
             forbid=(r"EFI_RNG_PROTOCOL unavailable", r"ERROR:"),
             probe={"randomseed.size": "32"},
             checks=(check_complete_handoff, kaslr_seed(True), bootargs("efi=debug with rng"))),

    # Random seed: the RNG's bytes, the "RandomSeed" variable and a seed an earlier stage left.
    Scenario("stub.seed.merged", launch="chain", cmdline="merged seed", qemu=VIRTIO_RNG,
             seed_variable=bytes(range(0x40, 0x60)), earlier_seed=bytes(range(0xA0, 0xB0)),
             forbid=(r"WARNING:",),
             checks=(check_complete_handoff, seed_merged(32, bytes(range(0x40, 0x60)), bytes(range(0xA0, 0xB0))))),
    Scenario("stub.seed.variable_only", launch="chain", cmdline="variable seed", seed_variable=b"\x5a" * 48,
             checks=(check_complete_handoff, seed_merged(0, b"\x5a" * 48))),

    # Command line.
    Scenario("stub.cmdline.too_long", cmdline=LONG_CMDLINE, qemu=VIRTIO_RNG,
             expect=(rf"^EFI stub: ERROR: Command line is too long: truncated to {LONG_KEPT} bytes$",),
             checks=(check_complete_handoff, bootargs(LONG_CMDLINE[:LONG_KEPT]))),
    Scenario("stub.cmdline.too_long.unbroken", cmdline="x" * 3000,
             expect=(r"^EFI stub: ERROR: Command line is too long: truncated to 0 bytes$",),
             checks=(check_complete_handoff, bootargs(""))),
    Scenario("stub.cmdline.end_mark", cmdline="efi=debug -- nokaslr", qemu=VIRTIO_RNG,
             forbid=(r"KASLR disabled",),
             checks=(check_complete_handoff, kaslr_seed(True), bootargs("efi=debug -- nokaslr"))),
    Scenario("stub.cmdline.quoted_end_mark", cmdline='efi=debug "--" nokaslr', qemu=VIRTIO_RNG,
             forbid=(r"KASLR disabled",),
             checks=(check_complete_handoff, kaslr_seed(True), bootargs('efi=debug "--" nokaslr'))),
    Scenario("stub.cmdline.recorded_only", cmdline="mem_encrypt=on efi=nochunk,nosoftreserve unknown=1 efi",
             forbid=(r"ERROR:", r"WARNING:"),
             checks=(check_complete_handoff, bootargs("mem_encrypt=on efi=nochunk,nosoftreserve unknown=1 efi"))),
    Scenario("stub.removable", launch="removable", qemu=VIRTIO_RNG,
             checks=(check_complete_handoff, bootargs(""), kaslr_seed(True))),

    # Initial RAM disk: from the loader (QEMU's -initrd through Load File 2), and from a file.
    Scenario("stub.initrd.loader", cmdline="with loader initrd", initrd=TEST_INITRD,
             forbid=(r"ERROR:",), checks=(check_complete_handoff, initrd_delivered(TEST_INITRD),
                                          bootargs("with loader initrd initrd=initrd"))),
    Scenario("stub.initrd.file", launch="shell", cmdline="initrd=\\ramdisk.img", files={"ramdisk.img": TEST_INITRD},
             forbid=(r"ERROR:",), checks=(check_complete_handoff, initrd_delivered(TEST_INITRD)), timeout=90),

    Scenario("stub.initrd.files", launch="shell", cmdline="initrd=\\a.img initrd=\\b.img",
             files={"a.img": TEST_INITRD[:40000], "b.img": TEST_INITRD[40000:]},
             forbid=(r"ERROR:",), checks=(check_complete_handoff, initrd_delivered(TEST_INITRD)), timeout=90),
    Scenario("stub.initrd.devicepath", launch="chain",
             cmdline="initrd=PciRoot(0x0)/Pci(0x1,0x0)/\\ramdisk.img", files={"ramdisk.img": TEST_INITRD},
             forbid=(r"ERROR:", r"WARNING:"), checks=(check_complete_handoff, initrd_delivered(TEST_INITRD))),
    Scenario("stub.initrd.missing", launch="chain", cmdline="initrd=\\missing.img",
             expect=(r"^EFI stub: ERROR: Failed to open file: missing\.img$",
                     r"^EFI stub: ERROR: Failed to load initrd: 0x800000000000000e$"),
             probe={"initrd.size": None}, checks=(check_complete_handoff,)),
    Scenario("stub.initrd.noinitrd", cmdline="noinitrd", initrd=TEST_INITRD,
             probe={"initrd.size": None}, checks=(check_complete_handoff,)),

    # Measurement of the load options.
    Scenario("stub.tpm", cmdline="measured options", swtpm=True, forbid=(r"WARNING:",),
             probe={"eventlog.format": "2"},
             checks=(check_complete_handoff, bootargs("measured options"),
                     tagged_event("eventlog", TAG_LOAD_OPTIONS))),
    Scenario("stub.tpm.initrd", cmdline="efi=debug", swtpm=True, initrd=TEST_INITRD, forbid=(r"WARNING:",),
             expect=(r"^EFI stub: Measured initrd data into PCR 9$",),
             checks=(check_complete_handoff, initrd_delivered(TEST_INITRD),
                     tagged_event("eventlog", TAG_LOAD_OPTIONS), tagged_event("finalevents", TAG_INITRD))),

    # Device-tree sources.
    Scenario("stub.tree.empty", cmdline="efi=debug", expect=(r"^EFI stub: Generating empty DTB$",),
             probe={"fdt.nodes": "2", "fdt.root.address-cells": "2", "fdt.root.size-cells": "2",
                    "uart.source": "default"},
             checks=(check_complete_handoff,)),
    Scenario("stub.tree.firmware", machine="acpi=off", cmdline="efi=debug firmware tree",
             expect=(r"^EFI stub: Using DTB from configuration table$",),
             probe={"uart.source": "stdout-path", "psci.source": "tree", "chosen.stdout-path.len": at_least(1),
                    "chosen.rng-seed.len": at_least(1),
                    "fdt.nodes": described("> 10")(lambda v: int(v) > 10)},
             checks=(check_complete_handoff, bootargs("efi=debug firmware tree"))),
    Scenario("stub.tree.file", launch="shell", cmdline="dtb=\\board.dtb efi=debug",
             files={"board.dtb": test_board_dtb},
             expect=(r"^EFI stub: Using DTB from command line$",),
             probe={"chosen.zimg,board": text_hex("from-file"), "uart.source": "compatible"},
             checks=(check_complete_handoff, bootargs("boot.efi dtb=\\board.dtb efi=debug")), timeout=90),
    Scenario("stub.tree.file.over_firmware", launch="shell", machine="acpi=off", cmdline="dtb=\\board.dtb efi=debug",
             files={"board.dtb": test_board_dtb},
             expect=(r"^EFI stub: Using DTB from command line$",), forbid=(r"configuration table",),
             probe={"chosen.zimg,board": text_hex("from-file"), "chosen.stdout-path": None},
             checks=(check_complete_handoff,), timeout=90),
    Scenario("stub.tree.file.bad_magic", launch="shell", cmdline="dtb=\\bad.dtb",
             files={"bad.dtb": bad_magic_dtb},
             expect=(r"^EFI stub: ERROR: Device Tree header not valid!$",) + ERR_NO_DTB,
             outcome="returns", timeout=90),
    Scenario("stub.tree.file.truncated", launch="shell", cmdline="dtb=\\cut.dtb",
             files={"cut.dtb": truncated_dtb},
             expect=(r"^EFI stub: ERROR: Truncated device tree! foo!$",) + ERR_NO_DTB,
             outcome="returns", timeout=90),

    # Secure Boot: a signed image starts, an unsigned one is refused, and "dtb=" is ignored.
    Scenario("stub.secureboot.signed", secure_boot=True, signed=True, cmdline="efi=debug",
             expect=(r"^EFI stub: Decompressing Vorna Kernel\.\.\.$",), outcome="lines"),
    Scenario("stub.secureboot.unsigned", secure_boot=True, cmdline="efi=debug", forbid=(r"^EFI stub:",),
             outcome="returns"),
    Scenario("stub.secureboot.dtb_ignored", secure_boot=True, signed=True, cmdline="efi=debug dtb=\\board.dtb",
             expect=(r"^EFI stub: UEFI Secure Boot is enabled\.$", r"^EFI stub: ERROR: Ignoring DTB from command line\.$",
                     r"^EFI stub: Generating empty DTB$"),
             checks=(check_complete_handoff,)),
    Scenario("stub.el2", machine="virtualization=on", cmdline="at el2", qemu=VIRTIO_RNG,
             probe={"el": "2", "psci": "smc"},
             checks=(check_complete_handoff, bootargs("at el2"))),

    Scenario("stub.el2.firmware_tree", machine="virtualization=on,acpi=off", cmdline="at el2 with a tree",
             probe={"el": "2", "psci": "smc", "psci.source": "tree", "uart.source": "stdout-path"},
             checks=(check_complete_handoff, bootargs("at el2 with a tree"))),

    # Runtime services: the SetVirtualAddressMap platform check and its overrides.
    Scenario("stub.vamap.listed", cmdline="listed processor",
             qemu=("-smbios", "type=4,version=eMAG Test Processor"),
             expect=(r"^EFI stub: WARNING: Working around broken SetVirtualAddressMap\(\)$",),
             checks=(check_complete_handoff, check_virtual_runtime_map)),
    Scenario("stub.vamap.listed_id", cmdline="listed processor id",
             qemu=("-smbios", "type=4,processor-id=0x0A16FFF1,version=Some Other Processor"),
             expect=(r"^EFI stub: WARNING: Working around broken SetVirtualAddressMap\(\)$",),
             checks=(check_complete_handoff, check_virtual_runtime_map)),
    Scenario("stub.vamap.altra", cmdline="listed version",
             qemu=("-smbios", "type=4,version=Ampere(TM) Altra(TM) Processor Q80-30 CPU @ 3.0GHz"),
             expect=(r"^EFI stub: WARNING: Working around broken SetVirtualAddressMap\(\)$",),
             checks=(check_complete_handoff, check_virtual_runtime_map)),
    Scenario("stub.vamap.unlisted", cmdline="unlisted processor",
             qemu=("-smbios", "type=4,version=Some Other Processor"),
             forbid=(r"SetVirtualAddressMap",),
             checks=(check_complete_handoff, check_identity_runtime_map)),
    Scenario("stub.vamap.novamap", cmdline="efi=novamap",
             qemu=("-smbios", "type=4,version=eMAG Test Processor"),
             checks=(check_complete_handoff, check_identity_runtime_map)),

    # Graphics: the display record of the mode in force (ramfb: 640x480, 800x600 current, 1024x768).
    Scenario("stub.gop.current", cmdline="graphics", qemu=("-device", "ramfb"),
             checks=(check_complete_handoff, display(800, 600))),
    Scenario("stub.gop.mode", cmdline="video=efifb:mode=2", qemu=("-device", "ramfb"),
             checks=(check_complete_handoff, display(1024, 768))),
    Scenario("stub.gop.resolution", cmdline="video=efifb:640x480", qemu=("-device", "ramfb"),
             checks=(check_complete_handoff, display(640, 480))),

    Scenario("stub.gop.invalid_mode", cmdline="video=efifb:mode=3", qemu=("-device", "ramfb"),
             expect=(r"^EFI stub: ERROR: Requested mode is invalid$",),
             checks=(check_complete_handoff, display(800, 600))),
    Scenario("stub.gop.list", cmdline="video=efifb:list", qemu=("-device", "ramfb"),
             expect=(r"^Available graphics modes are 0-2$", r"^  \* = current mode$",
                     r"^Mode   0   : Resolution 640x480-bgr$", r"^Mode   1 \* : Resolution 800x600-bgr$",
                     r"^Mode   2   : Resolution 1024x768-bgr$",
                     r"^Press any key to continue \(or wait 10 seconds\)$"),
             keys=((r"^Press any key to continue", b"x"),),
             checks=(check_complete_handoff, display(800, 600))),
    Scenario("stub.gop.resolution.largest", cmdline="video=efifb:1024x768", qemu=("-device", "ramfb"),
             forbid=(r"ERROR:",), checks=(check_complete_handoff, display(1024, 768))),
    Scenario("stub.gop.resolution.bgr", cmdline="video=efifb:1024x768-bgr", qemu=("-device", "ramfb"),
             forbid=(r"ERROR:",), checks=(check_complete_handoff, display(1024, 768))),
    Scenario("stub.gop.resolution.rgb_unmatched", cmdline="video=efifb:1024x768-rgb", qemu=("-device", "ramfb"),
             forbid=(r"ERROR:",), checks=(check_complete_handoff, display(800, 600))),
    Scenario("stub.gop.auto", cmdline="video=efifb:auto", qemu=("-device", "ramfb"),
             forbid=(r"ERROR:",), checks=(check_complete_handoff, display(1024, 768))),
    # No key: the list goes on after its 10-second timer, without a message.
    Scenario("stub.gop.list.timeout", cmdline="video=efifb:list", qemu=("-device", "ramfb"),
             expect=(r"^Mode   1 \* : Resolution 800x600-bgr$",), forbid=(r"Unable to read key",),
             checks=(check_complete_handoff, display(800, 600))),
    Scenario("stub.gop.list.quiet", cmdline="quiet video=efifb:list", qemu=("-device", "ramfb"),
             expect=(r"^Available graphics modes are 0-2$", r"^Mode   2   : Resolution 1024x768-bgr$"),
             keys=((r"^Press any key to continue", b"x"),),
             checks=(check_complete_handoff, display(800, 600))),
    # virtio-gpu's modes are all Blt-only: no usable output, so no list, no mode change and no
    # display record for the kernel.
    Scenario("stub.gop.blt_only", cmdline="video=efifb:list", qemu=("-device", "virtio-gpu-pci"),
             forbid=(r"Available graphics modes", r"ERROR:"), probe={"display.record": None},
             checks=(check_complete_handoff,)),

    # PCI DMA quiesce before the exit from boot services.
    Scenario("stub.pci_dma", machine="acpi=off", cmdline="efi=disable_early_pci_dma", qemu=PCI_DEVICES,
             forbid=(r"ERROR:",), probe=PCI_CLASSES,
             checks=(check_complete_handoff, bootargs("efi=disable_early_pci_dma"), check_pci_quiesced)),
    Scenario("stub.pci_dma.off", machine="acpi=off", cmdline="efi=disable_early_pci_dma,no_disable_early_pci_dma",
             qemu=PCI_DEVICES, forbid=(r"ERROR:",), probe=PCI_CLASSES,
             checks=(check_complete_handoff, check_pci_as_the_firmware_left_it)),
]

_BY_NAME = {s.name: s for s in SCENARIOS}
assert len(_BY_NAME) == len(SCENARIOS), "scenario names must be unique"


def by_name(name):
    try:
        return _BY_NAME[name]
    except KeyError:
        raise SystemExit(f"no scenario named {name!r}")
