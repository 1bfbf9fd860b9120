#!/usr/bin/env python3
"""Boots scenarios on real firmware (AAVMF under qemu-system-aarch64) and checks the outcome.

  run_boot.py image --mkzimg M --kernel probe.img --code-size-file probe.code-size --output X.efi
  run_boot.py run NAME --image X.efi --probe-img probe.img [--chain chain.efi] [--keep DIR] [-v]
  run_boot.py boot --image X.efi [--cmdline TEXT] [--timeout S]   (console shown live)
  run_boot.py list [--all]

Each run gets its own temporary folder (a fresh copy of the firmware's variable store, FAT
volumes, swtpm state), so runs go in parallel. The console is collected, stripped of terminal
escapes and matched line by line; the probe kernel's "PROBE key=value" lines become its report.
QEMU is ended as soon as the scenario's outcome is decided, and always at its time limit."""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import scenarios  # noqa: E402
import signing  # noqa: E402

FIRMWARE_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
FIRMWARE_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"
# Secure Boot: Debian's test build of the firmware, whose variable store enrols the "snakeoil"
# test key shipped beside it; tests/signing.py signs the images with the key the settings name
# (CMake cache variables ZIMG_SIGNING_*), so that another enrolled key can be used.
SECURE_CODE = "/usr/share/AAVMF/AAVMF_CODE.snakeoil.fd"
SECURE_VARS = "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd"
QEMU = os.environ.get("ZIMG_QEMU", "qemu-system-aarch64")

ANSI = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]|\x1b[@-Z\\-_]")
PROBE_LINE = re.compile(r"^PROBE ([^=\s]+)(?:=(\S*))?\s*$")
# The shell's countdown before startup.nsh; any key but ESC skips the wait.
SHELL_PROMPT = re.compile(r"Press ESC in \d+ seconds? to skip startup\.nsh")


def clean_lines(raw):
    text = ANSI.sub(b"", raw).decode("utf-8", "replace").replace("\r", "")
    return text.split("\n")


def parse_report(lines):
    report = {}
    for line in lines:
        m = PROBE_LINE.match(line.strip())
        if m:
            report[m.group(1)] = m.group(2) if m.group(2) is not None else ""
    return report


# ---- building ----------------------------------------------------------------------------------

def build_image(mkzimg, kernel, code_size, output, stub_dir=None):
    """The builder replaces `output` only when the build succeeds."""
    cmd = [mkzimg, "build", "--kernel", kernel, "--code-size", str(code_size), "--output", output]
    if stub_dir:
        cmd += ["--stub-dir", stub_dir]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stdout + r.stderr)
        raise SystemExit(f"mkzimg failed ({r.returncode}): {shlex.join(cmd)}")


def payload_location(image):
    """The container header's payload offset and size (file offsets 8 and 12)."""
    with open(image, "rb") as f:
        head = f.read(64)
    if head[0:2] != b"MZ" or head[4:8] != b"zimg":
        raise SystemExit(f"{image}: not a zimg container")
    return int.from_bytes(head[8:12], "little"), int.from_bytes(head[12:16], "little")


def make_fat(path, files):
    """A FAT volume (mtools, no root) holding {name with backslashes: bytes}."""
    with open(path, "wb") as f:
        f.truncate(32 << 20)
    run_tool(["mformat", "-i", path, "::"])
    made = set()
    for name, data in files.items():
        parts = [p for p in name.replace("\\", "/").split("/") if p]
        for i in range(1, len(parts)):
            d = "::/" + "/".join(parts[:i])
            if d not in made:
                run_tool(["mmd", "-i", path, d])
                made.add(d)
        src = path + ".file"
        with open(src, "wb") as f:
            f.write(data)
        run_tool(["mcopy", "-o", "-i", path, src, "::/" + "/".join(parts)])
        os.unlink(src)


def read_bytes(path):
    if not path or not os.path.exists(path):
        raise SystemExit(f"missing input file {path!r}")
    with open(path, "rb") as f:
        return f.read()


def run_tool(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed: {r.stdout}{r.stderr}")


# ---- one boot ----------------------------------------------------------------------------------

class Console:
    """Collects QEMU's output in a thread; lines() gives the cleaned lines seen so far."""

    def __init__(self, stream, echo):
        self.raw = bytearray()
        self.lock = threading.Lock()
        self.echo = echo
        self.thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self.thread.start()

    def _pump(self, stream):
        while True:
            chunk = stream.read1(4096)
            if not chunk:
                return
            with self.lock:
                self.raw += chunk
            if self.echo:
                sys.stdout.buffer.write(chunk)
                sys.stdout.buffer.flush()

    def lines(self):
        with self.lock:
            return clean_lines(bytes(self.raw))


class Boot:
    def __init__(self, scenario, image, probe_img, workdir, echo=False, chain=None):
        self.s = scenario
        self.chain = chain
        self.image = image
        self.probe_img = probe_img
        self.dir = workdir
        self.echo = echo
        self.side_processes = []

    def prepare_image(self):
        if self.s.launch == "direct":
            return self.probe_img
        path = os.path.join(self.dir, "boot.efi")
        shutil.copyfile(self.image, path)
        if self.s.corrupt_payload:
            offset, size = payload_location(path)
            with open(path, "r+b") as f:
                at = offset + size // 2
                f.seek(at)
                byte = f.read(1)
                f.seek(at)
                f.write(bytes([byte[0] ^ 0x5A]))
        if self.s.scramble_header:
            # Magic, payload offset and size, reserved bytes, compression name and image magic;
            # the firmware's "MZ" and PE header offset stay.
            with open(path, "r+b") as f:
                f.seek(2)
                f.write(bytes((0xA5 + i) & 0xFF for i in range(0x3C - 2)))
        if self.s.signed:
            signed = os.path.join(self.dir, "boot.signed.efi")
            signing.sign_image(path, signed, self.dir)
            path = signed
        return path

    def command(self, boot_image):
        s = self.s
        machine = "virt" + ("," + s.machine if s.machine else "")
        cmd = [QEMU, "-M", machine, "-cpu", "max", "-m", "1G", "-nographic", "-no-reboot", "-nic", "none"]
        if s.launch != "direct":
            code, variables = (SECURE_CODE, SECURE_VARS) if s.secure_boot else (FIRMWARE_CODE, FIRMWARE_VARS)
            vars_copy = os.path.join(self.dir, "AAVMF_VARS.fd")
            shutil.copyfile(variables, vars_copy)
            cmd += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
                    "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}"]
        files = {name: data(self) if callable(data) else data for name, data in s.files.items()}
        if s.launch in ("direct", "kernel"):
            cmd += ["-kernel", boot_image]
            if s.cmdline is not None:
                cmd += ["-append", s.cmdline]
            if s.initrd is not None:
                initrd = os.path.join(self.dir, "initrd")
                with open(initrd, "wb") as f:
                    f.write(s.initrd)
                cmd += ["-initrd", initrd]
        elif s.launch == "removable":
            files["EFI/BOOT/BOOTAA64.EFI"] = read_bytes(boot_image)
        elif s.launch == "chain":
            files["EFI/BOOT/BOOTAA64.EFI"] = read_bytes(self.chain)
            files["boot.efi"] = read_bytes(boot_image)
            options = s.load_options
            if options is None and s.cmdline is not None:
                options = (s.cmdline + "\0").encode("utf-16-le")
            if options is not None:
                files["chain/options.bin"] = options
            if s.earlier_seed is not None:
                files["chain/seed.bin"] = s.earlier_seed
            if s.seed_variable is not None:
                files["chain/seed.var"] = s.seed_variable
        elif s.launch == "shell":
            files["boot.efi"] = read_bytes(boot_image)
            line = "boot.efi" + (" " + s.cmdline if s.cmdline else "")
            files["startup.nsh"] = f"FS0:\r\n{line}\r\n".encode()
        else:
            raise SystemExit(f"unknown launch path {s.launch}")
        if files:
            fat = os.path.join(self.dir, "fat.img")
            make_fat(fat, files)
            cmd += ["-drive", f"if=virtio,format=raw,file={fat}"]
        if s.launch != "direct":
            # No boot-menu wait: the firmware goes straight to its boot options, and goes on at
            # once when the stub returns.
            cmd += ["-boot", "menu=on,splash-time=0"]
        if s.swtpm:
            cmd += self.start_swtpm()
        cmd += list(s.qemu)
        return cmd

    def start_swtpm(self):
        state = os.path.join(self.dir, "tpm")
        os.makedirs(state)
        sock = os.path.join(self.dir, "swtpm.sock")
        p = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
                              "--ctrl", f"type=unixio,path={sock}", "--flags", "startup-clear",
                              "--terminate"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.side_processes.append(p)
        for _ in range(200):
            if os.path.exists(sock):
                break
            time.sleep(0.025)
        else:
            raise SystemExit("swtpm did not create its socket")
        return ["-chardev", f"socket,id=chrtpm,path={sock}", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def run(self):
        """Boots once; returns (lines, report, finished, elapsed)."""
        boot_image = self.prepare_image()
        cmd = self.command(boot_image)
        self.cmd = cmd
        if self.echo:
            print("+ " + shlex.join(cmd), flush=True)
        start = time.monotonic()
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                cwd=self.dir)
        console = Console(proc.stdout, self.echo)
        keys = list(self.s.keys)
        if self.s.launch == "shell":
            keys.insert(0, (SHELL_PROMPT.pattern, b" "))
        sent = [False] * len(keys)
        finished = False
        settle_until = None
        try:
            while True:
                lines = console.lines()
                for i, (pattern, data) in enumerate(keys):
                    if not sent[i] and any(re.search(pattern, l) for l in lines):
                        proc.stdin.write(data)
                        proc.stdin.flush()
                        sent[i] = True
                if proc.poll() is not None:
                    console.thread.join(2)
                    finished = True
                    break
                if settle_until is None and self.s.outcome_seen(lines):
                    # Keep reading briefly so that lines printed right after the expected ones
                    # (a forbidden error line, say) are still seen.
                    settle_until = time.monotonic() + self.s.settle
                if settle_until is not None and time.monotonic() >= settle_until:
                    finished = True
                    break
                if time.monotonic() - start > self.s.timeout:
                    break
                time.sleep(0.05)
        finally:
            self.stop(proc)
            for p in self.side_processes:
                self.stop(p)
        lines = console.lines()
        return lines, parse_report(lines), finished, time.monotonic() - start

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(3)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def run_scenario(name, image, probe_img, keep=None, echo=False, chain=None):
    s = scenarios.by_name(name)
    # QEMU runs inside the run's folder: every input path must be absolute.
    image, probe_img, chain = (os.path.abspath(p) if p else p for p in (image, probe_img, chain))
    workdir = keep or tempfile.mkdtemp(prefix=f"zimg-boot-{name}-")
    os.makedirs(workdir, exist_ok=True)
    try:
        boot = Boot(s, image, probe_img, workdir, echo, chain)
        lines, report, finished, elapsed = boot.run()
        with open(os.path.join(workdir, "console.log"), "w") as f:
            f.write("\n".join(lines))
        problems = s.judge(lines, report)
        if not finished:
            problems.insert(0, f"no outcome within {s.timeout} s")
        if problems:
            print("\n".join(l for l in lines if l.strip()))
            print(f"--- {name}: FAILED after {elapsed:.1f} s")
            for p in problems:
                print("  - " + p)
            print("QEMU ran as: " + shlex.join(boot.cmd))
            print(f"to look closer: {shlex.join(sys.argv)} --keep DIR -v")
            return 1
        print(f"--- {name}: passed in {elapsed:.1f} s ({len(report)} probe values)")
        return 0
    finally:
        if keep is None:
            shutil.rmtree(workdir, ignore_errors=True)


def demo_boot(image, cmdline, timeout):
    s = scenarios.Scenario("demo", launch="kernel", cmdline=cmdline, timeout=timeout)
    image = os.path.abspath(image)
    workdir = tempfile.mkdtemp(prefix="zimg-demo-")
    try:
        lines, report, finished, elapsed = Boot(s, image, None, workdir, echo=True).run()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print()
    if "done" in report:
        print(f"demo: the probe kernel reported {len(report)} values and powered off after {elapsed:.1f} s.")
        verdict = [f"{k}={report.get(k)}" for k in ("image.base", "image.intact", "fdt.valid", "mmap.agree")]
        print("demo: " + " ".join(verdict))
        args = report.get("chosen.bootargs")
        shown = bytes.fromhex(args).rstrip(b"\0").decode("utf-8", "replace") if args else "(none)"
        print(f"demo: bootargs {shown!r}")
        return 0
    if "fault" in report:
        print("demo: the probe kernel started but took an exception (see the PROBE fault lines).")
    elif s.returned(lines):
        print("demo: the stub returned to the firmware; the probe kernel did not report.")
    else:
        print(f"demo: no report from the probe kernel within {timeout:.0f} s.")
    return 1


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="what", required=True)
    b = sub.add_parser("image")
    b.add_argument("--mkzimg", required=True)
    b.add_argument("--kernel", required=True)
    b.add_argument("--code-size-file", required=True)
    b.add_argument("--output", required=True)
    b.add_argument("--stub-dir", help="the stub's link inputs (default: the builder's own)")
    r = sub.add_parser("run")
    r.add_argument("name")
    r.add_argument("--image")
    r.add_argument("--probe-img", required=True)
    r.add_argument("--chain", help="the chain loader (chain.efi), for the chain launch path")
    r.add_argument("--keep", help="keep the run's folder (console.log, FAT image) here")
    r.add_argument("-v", "--verbose", action="store_true", help="show the console live")
    d = sub.add_parser("boot", help="boot one image with a command line, console shown live")
    d.add_argument("--image", required=True)
    d.add_argument("--cmdline", default=None)
    d.add_argument("--timeout", type=float, default=90.0)
    l = sub.add_parser("list")
    l.add_argument("--all", action="store_true")
    a = ap.parse_args()

    if a.what == "image":
        with open(a.code_size_file) as f:
            code_size = int(f.read().strip(), 0)
        build_image(a.mkzimg, a.kernel, code_size, a.output, a.stub_dir)
        return 0
    if a.what == "list":
        for s in scenarios.SCENARIOS:
            if a.all:
                print(f"{s.name}\t{s.launch}\t{'enabled' if s.enabled is True else 'waiting: ' + s.enabled}")
            elif s.enabled is True:
                print(s.name)
        return 0
    if a.what == "boot":
        return demo_boot(a.image, a.cmdline, a.timeout)
    s = scenarios.by_name(a.name)
    if s.launch != "direct" and not a.image:
        raise SystemExit("--image is required for a scenario that boots through the firmware")
    return run_scenario(a.name, a.image, a.probe_img, a.keep, a.verbose, a.chain)


if __name__ == "__main__":
    sys.exit(main())
