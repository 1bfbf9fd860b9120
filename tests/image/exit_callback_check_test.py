#!/usr/bin/env python3
"""Tests of the build's exit-callback check (scripts/check_exit_callback.py): small AArch64
programs, assembled and linked as the image is (clang, ld.lld), each with the root function
`callback`. A clean program passes; each planted way of reaching code the check cannot clear
fails it with exactly its one line.

usage: exit_callback_check_test.py --checker PATH
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import unittest

CHECKER = None
HEADING = "error: the exit callback must call no firmware service, directly or through a copy:"


def function(name, *instructions):
    return "\n".join([f"    .globl {name}", f"    .type {name}, %function", f"{name}:"] +
                     [f"    {i}" for i in instructions]) + "\n"


# Functions the rows branch to: one that is clear, one that calls through a register behind two
# instructions, and the C fill routine.
CLEAR = function("clear", "cbz x0, 1f", "sub x0, x0, #1", "1: ret")
CALLS_OUT = function("calls_out", "nop", "nop", "blr x8", "ret")
MEMSET = function("memset", "ret")
# A switch's jump table: adr of the table, a scaled entry added, br; the branch stays in place.
JUMP_TABLE = function("jump_table", "adr x9, 1f", "ldrb w10, [x9, x0]", "add x9, x9, x10, lsl #2",
                      "br x9", "1: ret")
# Read-only data behind the code, as in the image.
TABLE = "    .type table, %object\ntable:\n    .word 0x52494d5a\n"

# (row, the callback's instructions, the one failure line with {a} for an address, or None)
CASES = [
    ("clean", ["cbnz x1, 1f", "bl clear", "bl jump_table", "tbz w2, #5, clear", "b.ne clear + 4",
               "ret x30", "1: b clear"], None),
    ("root missing", None, "callback: not found in {elf}"),
    ("call through a register", ["br x3"], "callback: indirect branch ({a}: br x3)"),
    ("callee calls through a register", ["bl calls_out", "ret"],
     "calls_out <- callback: indirect branch ({a}: blr x8)"),
    ("tail call of a copy routine", ["b memset"],
     "memset <- callback: a copy routine, which goes through the firmware while the system table "
     "names Boot Services"),
    ("return through another register", ["ret x5"], "callback: indirect branch ({a}: ret x5)"),
    ("branch into the middle of a function", ["b calls_out + 8"],
     "calls_out <- callback: indirect branch ({a}: blr x8)"),
    ("branch to no code", ["b nowhere"],
     "callback: branch to {a}, which is no instruction of a known function ({a}: b {a}"),
    ("call into read-only data", ["bl table", "ret"],
     "callback: branch to {a}, which is no instruction of a known function ({a}: bl {a} <table>)"),
    ("b.cond to another function", ["cmp x0, #0", "b.eq calls_out", "ret"],
     "calls_out <- callback: indirect branch ({a}: blr x8)"),
    ("cbz to another function", ["cbz x0, calls_out", "ret"],
     "calls_out <- callback: indirect branch ({a}: blr x8)"),
    ("cbnz to another function", ["cbnz w0, calls_out", "ret"],
     "calls_out <- callback: indirect branch ({a}: blr x8)"),
    ("tbz to another function", ["tbz x0, #63, calls_out", "ret"],
     "calls_out <- callback: indirect branch ({a}: blr x8)"),
    ("tbnz to another function", ["tbnz w0, #0, calls_out", "ret"],
     "calls_out <- callback: indirect branch ({a}: blr x8)"),
    ("conditional branch to a copy routine", ["cbnz x2, memset", "ret"],
     "memset <- callback: a copy routine, which goes through the firmware while the system table "
     "names Boot Services"),
]


def link(folder, callback):
    """The program with `callback` (absent when None) beside the shared functions, linked."""
    source, obj, elf = (os.path.join(folder, n) for n in ("case.S", "case.o", "case.elf"))
    body = (function("callback", *callback) if callback is not None else "") + CLEAR + CALLS_OUT + MEMSET
    with open(source, "w") as f:
        f.write("    .text\n" + body + JUMP_TABLE + TABLE + "    .globl _start\n_start:\n    ret\n")
    subprocess.run(["clang", "--target=aarch64-none-elf", "-c", source, "-o", obj], check=True)
    # `nowhere` lies beyond every section, still within a branch's reach.
    subprocess.run(["ld.lld", "-static", "-nostdlib", "-e", "_start", "--defsym=nowhere=0x1000000",
                    "-o", elf, obj], check=True)
    return elf


def expected_line(text):
    """A failure line's pattern: {a} stands for any address; the line may go on behind it."""
    return "  " + re.escape(text).replace(re.escape("{a}"), "0x[0-9a-f]+")


class ExitCallbackCheckTests(unittest.TestCase):
    def test_cases(self):
        for row, callback, failure in CASES:
            with self.subTest(row), tempfile.TemporaryDirectory() as folder:
                elf = link(folder, callback)
                r = subprocess.run([sys.executable, CHECKER, elf, "callback"], capture_output=True, text=True)
                if failure is None:
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
                    continue
                lines = r.stderr.splitlines()
                self.assertEqual((r.returncode, r.stdout, lines[:1], len(lines)), (1, "", [HEADING], 2), r.stderr)
                self.assertRegex(lines[1], "^" + expected_line(failure.replace("{elf}", elf)))


def main():
    global CHECKER
    parser = argparse.ArgumentParser()
    parser.add_argument("--checker", required=True)
    CHECKER = os.path.abspath(parser.parse_args().checker)
    result = unittest.TextTestRunner(verbosity=2).run(
        unittest.TestLoader().loadTestsFromTestCase(ExitCallbackCheckTests))
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
