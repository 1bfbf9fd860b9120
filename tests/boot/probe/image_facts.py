#!/usr/bin/env python3
"""Checks the flattened probe kernel against its ELF and writes its code size.

The code size (the builder's --code-size) is where the code region ends: the 64 KiB boundary
after the headers, code and read-only data, where the writable part of the image begins."""
import struct
import subprocess
import sys


def symbols(elf):
    out = subprocess.run(["llvm-nm", "-P", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 3:
            table[fields[0]] = int(fields[2], 16)
    return table


def main(elf, img, code_size_path):
    sym = symbols(elf)
    code_size = sym["probe_code_end"] - sym["_start"]
    image_size = sym["probe_image_size"]
    with open(img, "rb") as f:
        data = f.read()
    header_size, = struct.unpack_from("<Q", data, 0x10)
    problems = []
    if data[0x38:0x3C] != b"ARM\x64":
        problems.append("no arm64 Image magic")
    if header_size != image_size:
        problems.append(f"header image_size {header_size} != linked size {image_size}")
    if code_size % 0x10000 or code_size < len(data):
        problems.append(f"code size {code_size:#x} is not the 64 KiB-rounded end of {len(data):#x} bytes")
    if image_size - code_size < (1 << 20):
        problems.append("the zeroed tail is smaller than 1 MiB")
    if problems:
        sys.exit("image_facts: " + "; ".join(problems))
    with open(code_size_path, "w") as f:
        f.write(f"{code_size}\n")


if __name__ == "__main__":
    main(*sys.argv[1:])
