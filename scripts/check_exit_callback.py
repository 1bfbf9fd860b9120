#!/usr/bin/env python3
"""Fails the build when the exit callback could reach the firmware.

The callback of the exit from boot services runs after the final GetMemoryMap and again after a
refused ExitBootServices, when the firmware may already have shut part of its services down and
only GetMemoryMap may be called. Yet the system table still names Boot Services then, so the
stub's memmove and memset (and with them libfdt's copies, such as fdt_setprop_inplace's) would
hand the work to the firmware's CopyMem and SetMem. Host tests cannot see a library's copies, so
the linked code is read instead: from each root function, every function reached through direct
branches (calls, tail calls and conditional branches, to its start or into its middle) must make
no indirect branch (the only way to reach a firmware service) and must not be one of the copy
routines. A branch whose target is no instruction of a known function fails the check too: the
code behind it cannot be read, so it cannot be cleared.

    check_exit_callback.py ELF ROOT...    ROOT: a function's demangled name up to its "("
"""
import re
import subprocess
import sys

from check_image_objects import report_failures

# The stub's memory routines and the C names the libraries link against.
COPY_ROUTINES = ("memmove", "memcpy", "memset", "zimg::memmove", "zimg::memset")

FUNCTION = re.compile(r"^([0-9a-f]+) <(.+)>:$")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
# Data in a code section is printed as its bytes (objdump prints no bytes for instructions here).
DATA = re.compile(r"^\s*[0-9a-f]+:\s+[0-9a-f]{2}( [0-9a-f]{2})*(\s|$)")
# Branches to an address written in the instruction; the target is the last operand.
DIRECT = ("b", "bl", "cbz", "cbnz", "tbz", "tbnz")
CONDITIONAL_PREFIXES = ("b.", "bc.")
# Branches to an address held in a register; `ret` is one unless the register is x30.
INDIRECT = ("blr", "br", "blraa", "blraaz", "blrab", "blrabz", "braa", "braaz", "brab", "brabz")


def bare_name(name):
    """A demangled name without its parameter list."""
    return name.replace("(anonymous namespace)", "{anonymous}").split("(", 1)[0]


def is_direct(mnemonic):
    return mnemonic in DIRECT or mnemonic.startswith(CONDITIONAL_PREFIXES)


def is_indirect(mnemonic, operands):
    return mnemonic in INDIRECT or (mnemonic == "ret" and operands not in ("", "x30"))


def direct_target(operands):
    """The target address of a direct branch, or None when the operands name none."""
    fields = operands.split("<", 1)[0].split(",")
    target = fields[-1].strip()
    return int(target, 16) if target.startswith("0x") else None


def is_jump_table_dispatch(previous, register):
    """Whether `br register` ends a switch's jump table: the register was last written with the
    address of a nearby label (adr) plus a scaled table entry (add), so the branch stays inside
    its own function."""
    window = previous[-8:]
    for i in range(len(window) - 1, -1, -1):
        mnemonic, operands = window[i]
        fields = [o.strip() for o in operands.split(",")]
        if mnemonic.startswith("st") or fields[0] != register:
            continue
        if mnemonic != "add" or len(fields) < 3:
            return False
        return any(m == "adr" and o.startswith(f"{fields[1]},") for m, o in window[:i])
    return False


def read_functions(elf):
    """({start address: (name, [(direct branch, target or None)], [indirect branches])},
    {address of each instruction: start address of its function})."""
    out = subprocess.run(["llvm-objdump", "-d", "-C", "--no-show-raw-insn", elf],
                         check=True, capture_output=True, text=True).stdout
    functions = {}
    owner = {}
    current = start = None
    previous = []
    for line in out.splitlines():
        m = FUNCTION.match(line)
        if m:
            start = int(m.group(1), 16)
            current = (m.group(2), [], [])
            functions[start] = current
            previous = []
            continue
        m = INSTRUCTION.match(line)
        if not m or current is None or DATA.match(line):
            continue
        address, mnemonic, operands = int(m.group(1), 16), m.group(2), m.group(3).strip()
        owner[address] = start
        instruction = f"{address:#x}: {mnemonic} {operands}".strip()
        if is_direct(mnemonic):
            current[1].append((instruction, direct_target(operands)))
        elif is_indirect(mnemonic, operands) and not (mnemonic == "br" and is_jump_table_dispatch(previous, operands)):
            current[2].append(instruction)
        previous.append((mnemonic, operands))
    return functions, owner


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    elf, roots = argv[0], argv[1:]
    functions, owner = read_functions(elf)
    by_name = {bare_name(name): address for address, (name, _, _) in functions.items()}
    problems = []
    for root in roots:
        if root not in by_name:
            problems.append(f"{root}: not found in {elf}")
            continue
        # Breadth first, remembering how each function was reached for the message.
        parent = {by_name[root]: None}
        queue = [by_name[root]]
        while queue:
            address = queue.pop(0)
            name, branches, indirect = functions[address]
            path = []
            at = address
            while at is not None:
                path.append(bare_name(functions[at][0]))
                at = parent[at]
            chain = " <- ".join(path)
            if bare_name(name) in COPY_ROUTINES:
                problems.append(f"{chain}: a copy routine, which goes through the firmware while the "
                                "system table names Boot Services")
                continue
            for instruction in indirect:
                problems.append(f"{chain}: indirect branch ({instruction})")
            for instruction, target in branches:
                # A branch into the middle of a function is followed to the whole function.
                function = owner.get(target)
                if function is None:
                    where = "no address" if target is None else f"{target:#x}"
                    problems.append(f"{chain}: branch to {where}, which is no instruction of a known "
                                    f"function ({instruction})")
                elif function not in parent:
                    parent[function] = address
                    queue.append(function)
    return report_failures("the exit callback must call no firmware service, directly or through a copy", problems)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
