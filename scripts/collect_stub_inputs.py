#!/usr/bin/env python3
"""Checks the stub's link inputs and only then puts them in the folder the builder links from.

The builder takes whatever that folder holds, so an input that failed a check must never be found
there: an earlier build's inputs are removed first; then the archives are checked for absolute
relocations, the stub is linked around a stand-in payload as the builder links it, and its exit
callback is checked; only once all of that passed are the inputs copied in.

    collect_stub_inputs.py --stub-dir DIR --check-elf ELF --linker-script LD --header OBJ
                           --payload OBJ --root ROOT ARCHIVE...
"""
import argparse
import os
import shutil
import subprocess
import sys

import check_exit_callback
import check_image_objects


def main(argv):
    parser = argparse.ArgumentParser(description="Checks the stub's link inputs and collects them.")
    parser.add_argument("--stub-dir", required=True, help="the folder the builder takes the inputs from")
    parser.add_argument("--check-elf", required=True, help="where the check link goes")
    parser.add_argument("--linker-script", required=True)
    parser.add_argument("--header", required=True, help="the header object, collected as header.o")
    parser.add_argument("--payload", required=True, help="the stand-in payload object of the check link")
    parser.add_argument("--root", action="append", required=True, help="a root of the exit-callback check")
    parser.add_argument("archives", nargs="+")
    a = parser.parse_args(argv)
    inputs = {"zimg.ld": a.linker_script, "header.o": a.header}
    inputs.update({os.path.basename(path): path for path in a.archives})
    for name in inputs:
        try:
            os.remove(os.path.join(a.stub_dir, name))
        except FileNotFoundError:
            pass

    if check_image_objects.main(a.archives) != 0:
        return 1
    link = subprocess.run(["ld.lld", "-T", a.linker_script, "--gc-sections", "-static", "-nostdlib",
                           "--no-undefined", "--defsym=zimg_image_code_size_value=0x10000",
                           "-o", a.check_elf, a.header, a.payload] + a.archives)
    if link.returncode != 0:
        print("error: the stub's link inputs do not link", file=sys.stderr)
        return 1
    if check_exit_callback.main([a.check_elf] + a.root) != 0:
        return 1

    os.makedirs(a.stub_dir, exist_ok=True)
    for name, path in inputs.items():
        shutil.copyfile(path, os.path.join(a.stub_dir, name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
