#!/usr/bin/env python3
"""Tests of the collection of the stub's link inputs (scripts/collect_stub_inputs.py): the target
build's checked inputs are collected again into a folder of the test's own, which holds an
earlier build's inputs; then the same with a planted fault for each check. Inputs that pass
every check replace the earlier ones; after any failed check the folder holds no link inputs.

usage: collect_stub_inputs_test.py --collector PATH --stub-dir DIR --payload-source S
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

COLLECTOR = STUB_DIR = PAYLOAD = None
INPUTS = ("zimg.ld", "header.o", "libzimg_stub.a", "libzimg_zstd.a", "libzimg_fdt.a")
ROOT = "zimg::fill_memory_map_properties"

# A pointer in data: an absolute relocation.
POINTER_IN_DATA = "    .data\n    .xword boot_compressed_payload\n"
# An entry whose exit callback calls through a register.
CALLBACK_CALLS_OUT = """    .text
    .globl boot_compressed_payload
boot_compressed_payload:
    b _ZN4zimg26fill_memory_map_propertiesEv
    .globl _ZN4zimg26fill_memory_map_propertiesEv
    .type _ZN4zimg26fill_memory_map_propertiesEv, %function
_ZN4zimg26fill_memory_map_propertiesEv:
    blr x8
    ret
"""
# An archive without the entry the linker script names.
NO_ENTRY = "    .text\n    .globl unrelated\nunrelated:\n    ret\n"

# (row, archive planted, assembly of its planted member, whether the member replaces the archive,
#  the first line of the failure or None)
CASES = [
    ("every check passes", None, None, False, None),
    ("absolute relocation", "libzimg_fdt.a", POINTER_IN_DATA, False,
     "error: absolute relocations in objects that go into the image (the image is loaded at any address and "
     "has no relocations):"),
    ("exit callback calls out", "libzimg_stub.a", CALLBACK_CALLS_OUT, True,
     "error: the exit callback must call no firmware service, directly or through a copy:"),
    ("inputs that do not link", "libzimg_stub.a", NO_ENTRY, True, "error: the stub's link inputs do not link"),
]


def assemble(folder, name, source):
    path = os.path.join(folder, name)
    with open(path + ".S", "w") as f:
        f.write(source)
    subprocess.run(["clang", "--target=aarch64-none-elf", "-c", "-x", "assembler", path + ".S", "-o", path + ".o"],
                   check=True)
    return path + ".o"


class CollectStubInputsTests(unittest.TestCase):
    def test_cases(self):
        for row, archive, member, replace, failure in CASES:
            with self.subTest(row), tempfile.TemporaryDirectory() as folder:
                sources = os.path.join(folder, "sources")
                shutil.copytree(STUB_DIR, sources)
                if archive:
                    planted = assemble(folder, "planted", member)
                    if replace:
                        os.remove(os.path.join(sources, archive))
                    subprocess.run(["llvm-ar", "rc", os.path.join(sources, archive), planted], check=True)
                # What an earlier build left where the builder looks.
                collected = os.path.join(folder, "stub")
                os.mkdir(collected)
                for name in INPUTS:
                    with open(os.path.join(collected, name), "w") as f:
                        f.write("earlier build\n")

                r = subprocess.run(
                    [sys.executable, COLLECTOR, "--stub-dir", collected,
                     "--check-elf", os.path.join(folder, "check.elf"),
                     "--linker-script", os.path.join(sources, "zimg.ld"),
                     "--header", os.path.join(sources, "header.o"),
                     "--payload", assemble(folder, "payload", PAYLOAD), "--root", ROOT] +
                    [os.path.join(sources, name) for name in INPUTS[2:]], capture_output=True, text=True)
                if failure is None:
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
                    for name in INPUTS:
                        with open(os.path.join(sources, name), "rb") as s, open(os.path.join(collected, name), "rb") as c:
                            self.assertEqual(s.read(), c.read(), name)
                    continue
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(failure, r.stderr.splitlines())
                self.assertEqual(sorted(os.listdir(collected)), [])


def main():
    global COLLECTOR, STUB_DIR, PAYLOAD
    parser = argparse.ArgumentParser()
    parser.add_argument("--collector", required=True)
    parser.add_argument("--stub-dir", required=True)
    parser.add_argument("--payload-source", required=True)
    options = parser.parse_args()
    COLLECTOR, STUB_DIR = os.path.abspath(options.collector), os.path.abspath(options.stub_dir)
    with open(options.payload_source) as f:
        PAYLOAD = f.read()
    if not os.path.isfile(os.path.join(STUB_DIR, "zimg.ld")):
        sys.exit(f"collect_stub_inputs_test: {STUB_DIR} holds no stub link inputs: build the target preset first")
    result = unittest.TextTestRunner(verbosity=2).run(
        unittest.TestLoader().loadTestsFromTestCase(CollectStubInputsTests))
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
