#!/usr/bin/env python3
"""Fails the build when an object that goes into the boot image needs an absolute address.

The image has no base relocations and runs wherever the firmware loads it, so every reference
must be PC-relative: an R_AARCH64_ABS64/ABS32/ABS16 relocation (a pointer in data) or a GOT
entry would hold a link-time address that is wrong at run time."""
import subprocess
import sys

BAD = ("R_AARCH64_ABS64", "R_AARCH64_ABS32", "R_AARCH64_ABS16", "R_AARCH64_GLOB_DAT",
       "R_AARCH64_RELATIVE", "R_AARCH64_ADR_GOT_PAGE", "R_AARCH64_LD64_GOT_LO12_NC")


def main(paths):
    failures = []
    for path in paths:
        out = subprocess.run(["llvm-readelf", "-r", "--wide", path], check=True,
                             capture_output=True, text=True).stdout
        member, section = path, ""
        for line in out.splitlines():
            if line.startswith("File: "):
                member = line[6:].strip()
            elif line.startswith("Relocation section"):
                section = line.split("'")[1] if "'" in line else line
            else:
                fields = line.split()
                if len(fields) >= 3 and fields[2] in BAD and not section.startswith(".rela.debug"):
                    failures.append(f"{member}: {section}: {fields[2]} {' '.join(fields[4:])}")
    return report_failures("absolute relocations in objects that go into the image "
                           "(the image is loaded at any address and has no relocations)", failures)


def report_failures(heading, failures):
    """The exit status of a build check: 0 without failures, else 1 after the heading and the
    first 40 failures on stderr."""
    if not failures:
        return 0
    print(f"error: {heading}:", file=sys.stderr)
    for f in failures[:40]:
        print("  " + f, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
