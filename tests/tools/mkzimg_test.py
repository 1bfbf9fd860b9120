#!/usr/bin/env python3
"""Tests of mkzimg, driving the built program: images built from a small synthetic kernel with an
arm64 Image header, their inspection, determinism, the builder's refusals, and inspect/verify of
malformed images.

usage: mkzimg_test.py --mkzimg PATH --stub-dir DIR [build|refusals|malformed ...]
"""

import argparse
import ctypes
import os
import random
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import signing  # noqa: E402

MKZIMG = None
STUB_DIR = None

ARM64_MAGIC = 0x644D5241
KERNEL_FILE_SIZE = 300_000
KERNEL_IMAGE_SIZE = 0x100000  # larger than the file: the builder pads with zeros
CODE_SIZE = 0x40000


def make_kernel(path, file_size=KERNEL_FILE_SIZE, image_size=KERNEL_IMAGE_SIZE, header=True, seed=7):
    """Random-ish bytes (words and noise, so that zstd has work to do) behind an arm64 Image header."""
    rng = random.Random(seed)
    words = [b"branch ", b"load ", b"store ", b"vector ", b"\x00\x00\x00\x14"]
    parts, length = [], 0
    while length < file_size:
        part = rng.randbytes(48) if rng.random() < 0.4 else b"".join(rng.choice(words) for _ in range(8))
        parts.append(part)
        length += len(part)
    body = bytearray(b"".join(parts)[:file_size])
    if header:
        struct.pack_into("<IIQQQQQQII", body, 0, 0x14000010, 0, 0, image_size, 0xA, 0, 0, 0, ARM64_MAGIC, 0)
    with open(path, "wb") as f:
        f.write(body)
    return bytes(body)


# Far more than any refusal needs, far less than a huge kernel read whole. The sanitizers
# reserve more address space than any such limit, so their flavour runs without it.
ADDRESS_SPACE_LIMIT = 4 << 30
SANITIZED = "ASAN_OPTIONS" in os.environ


def run(args, env=None, **kw):
    full_env = dict(os.environ)
    full_env.pop("ZIMG_STUB_DIR", None)
    full_env.pop("ZIMG_TARGET_DIR", None)
    full_env.update(env or {})
    kw.setdefault("timeout", 300)  # a command that waits on its input fails the test instead of hanging it
    return subprocess.run([MKZIMG] + args, capture_output=True, text=True, env=full_env, **kw)


def limit_address_space():
    if not SANITIZED:
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))


def sparse_file(path, size, start=b""):
    """A file of `size` bytes: `start`, then a hole."""
    with open(path, "wb") as f:
        f.write(start)
        f.truncate(size)


def build_args(kernel, output, *extra):
    return ["build", "--kernel", kernel, "--output", output, "--stub-dir", STUB_DIR] + list(extra)


def parse_inspect(text):
    """Maps each 'key: value' line of inspect's report to its value (the first word of it)."""
    fields = {}
    for line in text.splitlines():
        key, sep, value = line.strip().partition(": ")
        if sep:
            fields[key] = value.split(" ")[0]
    return fields


CHECKSUM = 0x58 + 64
CERTIFICATE_DIRECTORY = 0x58 + 112 + 4 * 8  # its address is a file offset


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def certificate_table(image):
    """The file offset and size the certificate-table directory entry gives."""
    return u32(image, CERTIFICATE_DIRECTORY), u32(image, CERTIFICATE_DIRECTORY + 4)


def set_child_subreaper(on):
    """Makes the orphans among this process's descendants its own children (Linux)."""
    pr_set_child_subreaper = 36
    if ctypes.CDLL(None, use_errno=True).prctl(pr_set_child_subreaper, int(on), 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


class Workdir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="mkzimg-test-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)


class BuildTests(Workdir):
    def build(self, kernel, output, *extra, env=None):
        r = run(build_args(kernel, output, *extra), env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(output, "rb") as f:
            return f.read()

    def test_image_carries_the_padded_kernel(self):
        kernel = make_kernel(self.path("Image"))
        image = self.build(self.path("Image"), self.path("boot.efi"), "--code-size", hex(CODE_SIZE))

        r = run(["inspect", self.path("boot.efi")])
        self.assertEqual(r.returncode, 0, r.stderr)
        fields = parse_inspect(r.stdout)
        payload_offset, payload_size = u32(image, 8), u32(image, 12)
        self.assertEqual(int(fields["payload_offset"], 16), payload_offset)
        self.assertEqual(int(fields["payload_size"], 16), payload_size)
        self.assertEqual(int(fields["payload_inflated_size"]), KERNEL_IMAGE_SIZE)
        self.assertEqual(int(fields["image_code_size"]), CODE_SIZE)
        self.assertEqual(fields["Machine"], "0xAA64")
        self.assertEqual(fields["Characteristics"], "0x0206")
        self.assertEqual(fields["Subsystem"], "10")
        self.assertIn("compression ratio", fields)

        # The layout seen from the bytes, without mkzimg: header, sections, size word, code size.
        self.assertEqual(image[:8], b"MZ\0\0zimg")
        self.assertEqual(image[0x18:0x38], b"zstd" + bytes(28))
        self.assertEqual(u32(image, 0x38), 0x818223CD)
        text_size = u32(image, 0xF8 + 8)
        data_rva = u32(image, 0xF8 + 40 + 12)
        self.assertEqual(data_rva, 0x1000 + text_size)
        self.assertEqual(len(image), data_rva + 0x200)
        self.assertEqual(u32(image, 0x58 + 56), data_rva + 0x400)  # SizeOfImage
        size_word = payload_offset + payload_size
        self.assertEqual(u32(image, size_word), KERNEL_IMAGE_SIZE)
        self.assertEqual(u32(image, (size_word + 4 + 3) & ~3), CODE_SIZE)

        frame = image[payload_offset:size_word]
        self.assertEqual(frame[:5], b"\x28\xb5\x2f\xfd\x04")
        window_log = 10 + (frame[5] >> 3)
        self.assertLessEqual(window_log, 27)
        with open(self.path("frame.zst"), "wb") as f:
            f.write(frame)
        decoded = subprocess.run(["zstd", "-q", "-d", "-c", self.path("frame.zst")], capture_output=True, check=True)
        self.assertEqual(decoded.stdout, kernel + bytes(KERNEL_IMAGE_SIZE - len(kernel)))

        r = run(["verify", self.path("boot.efi")])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))

    def test_same_inputs_give_the_same_bytes(self):
        # Large enough at level 1 for several compression jobs, so that the worker threads share
        # the work differently on one core and on many.
        make_kernel(self.path("Image"), file_size=6_000_000, image_size=16 << 20)
        build = ["--code-size", "262144", "--level", "1"]
        first = self.build(self.path("Image"), self.path("a.efi"), *build)
        # Into another folder, on a single core, finding the stub folder through the environment.
        os.mkdir(self.path("sub"))
        environments = [{"ZIMG_STUB_DIR": STUB_DIR}]
        if os.path.basename(STUB_DIR.rstrip("/")) == "stub":
            environments.append({"ZIMG_TARGET_DIR": os.path.dirname(STUB_DIR.rstrip("/"))})
        for env in environments:
            with self.subTest(env=env):
                again = [MKZIMG, "build", "--kernel", self.path("Image"), "--output", self.path("sub/b.efi")] + build
                if shutil.which("taskset"):
                    again = ["taskset", "-c", "0"] + again
                r = subprocess.run(again, capture_output=True, text=True, env=dict(os.environ, **env))
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(self.path("sub/b.efi"), "rb") as f:
                    self.assertEqual(f.read(), first)
                os.remove(self.path("sub/b.efi"))

    def test_kernel_without_image_header_is_taken_as_it_is(self):
        kernel = make_kernel(self.path("raw"), file_size=0x30000, header=False)
        image = self.build(self.path("raw"), self.path("raw.efi"), "--code-size", "0x20000", "--level", "3")
        self.assertEqual(u32(image, u32(image, 8) + u32(image, 12)), len(kernel))
        self.assertEqual(run(["verify", self.path("raw.efi")]).returncode, 0)

    def test_success_replaces_an_existing_output(self):
        make_kernel(self.path("Image"))
        longest_name = "b" * (os.pathconf(self.dir, "PC_NAME_MAX") - 4) + ".efi"
        cases = [
            # (name, output, what is there before: None, "file" or a symbolic link to "target")
            ("an existing file", "boot.efi", "file"),
            ("a symbolic link, replaced itself while its target keeps its content", "boot.efi", "link"),
            ("the longest name the file system takes", longest_name, None),
        ]
        for name, output, before in cases:
            with self.subTest(name):
                for left in set(os.listdir(self.dir)) - {"Image"}:  # a row that failed may leave files
                    os.remove(self.path(left))
                if before:
                    with open(self.path("target" if before == "link" else output), "wb") as f:
                        f.write(b"old")
                if before == "link":
                    os.symlink("target", self.path(output))
                self.build(self.path("Image"), self.path(output), "--code-size", hex(CODE_SIZE))
                self.assertFalse(os.path.islink(self.path(output)))
                self.assertEqual(run(["verify", self.path(output)]).returncode, 0)
                self.assertEqual(sorted(os.listdir(self.dir)),
                                 sorted(["Image", output] + (["target"] if before == "link" else [])))
                if before == "link":
                    with open(self.path("target"), "rb") as f:
                        self.assertEqual(f.read(), b"old")

    def test_help(self):
        for command in ([], ["build"], ["inspect"], ["verify"]):
            r = run(command + ["--help"])
            self.assertEqual(r.returncode, 0, command)
            self.assertIn("usage: mkzimg", r.stdout)


class RefusalTests(Workdir):
    """Each row: a kernel, the build's arguments and environment, and what the message must say.
    No row may leave a file behind, and an existing output stays as it was."""

    def kernels(self):
        make_kernel(self.path("Image"))
        make_kernel(self.path("zero-size"), image_size=0)
        make_kernel(self.path("too-big"), image_size=KERNEL_FILE_SIZE - 1)
        make_kernel(self.path("huge"), file_size=0x1000, image_size=1 << 32)
        open(self.path("empty"), "wb").close()
        os.mkdir(self.path("empty-stub"))
        os.mkfifo(self.path("fifo"))
        with open(self.path("objcopy-checksum"), "w") as f:  # objcopy, then a CheckSum into the flat image
            f.write("#!/bin/sh\nllvm-objcopy \"$@\" && printf '\\001' | dd of=\"$4\" bs=1 seek=%d conv=notrunc status=none\n"
                    % CHECKSUM)
        os.chmod(self.path("objcopy-checksum"), 0o755)
        sparse_file(self.path("5GiB"), 5 << 30)
        sparse_file(self.path("15TiB"), 15 << 40)
        make_kernel(self.path("4GiB-image"), file_size=0x1000, image_size=0xFFFFF000)

    def test_refusals(self):
        self.kernels()
        d = self.dir
        cases = [
            # (name, kernel, extra arguments, environment, exit status, message)
            ("no code size", "Image", [], {}, 1, "code size is not known: pass --code-size"),
            ("code size not 64 KiB aligned", "Image", ["--code-size", "0x18000"], {}, 1, "not a non-zero multiple of 64 KiB"),
            ("zero code size", "Image", ["--code-size", "0"], {}, 1, "not a non-zero multiple of 64 KiB"),
            ("code size past the image", "Image", ["--code-size", "0x110000"], {}, 1, "larger than the kernel's inflated size"),
            ("missing kernel", "absent", ["--code-size", "0x10000"], {}, 1, "cannot open kernel " + d + "/absent"),
            ("kernel is a folder", "empty-stub", ["--code-size", "0x10000"], {}, 1, "is not a regular file"),
            ("kernel is a FIFO", "fifo", ["--code-size", "0x10000"], {}, 1, "kernel " + d + "/fifo is not a regular file"),
            ("kernel of 5 GiB", "5GiB", ["--code-size", "0x10000"], {}, 1,
             "kernel " + d + "/5GiB is too large: 5368709120 bytes, more than 4294967295"),
            ("kernel of 15 TiB", "15TiB", ["--code-size", "0x10000"], {}, 1,
             "kernel " + d + "/15TiB is too large: 16492674416640 bytes"),
            ("empty kernel", "empty", ["--code-size", "0x10000"], {}, 1, "is empty"),
            ("header image size 0", "zero-size", ["--code-size", "0x10000"], {}, 1, "records an image size of 0"),
            ("file larger than its image size", "too-big", ["--code-size", "0x10000"], {}, 1,
             "is larger than the image size its arm64 Image header records"),
            ("inflated size beyond 32 bits", "huge", ["--code-size", "0x10000"], {}, 1, "does not fit the 32-bit size word"),
            ("nonexistent stub folder", "Image", ["--code-size", "0x10000", "--stub-dir", d + "/nope"], {}, 1,
             "stub directory " + d + "/nope does not exist"),
            ("stub folder without its files", "Image", ["--code-size", "0x10000", "--stub-dir", d + "/empty-stub"], {}, 1,
             "lacks zimg.ld"),
            ("linker not found", "Image", ["--code-size", "0x10000"], {"ZIMG_LD": d + "/no-ld"}, 1, "cannot run " + d + "/no-ld"),
            ("linker fails", "Image", ["--code-size", "0x10000"], {"ZIMG_LD": "false"}, 1, "false failed (exit status 1)"),
            ("objcopy fails", "Image", ["--code-size", "0x10000"], {"ZIMG_OBJCOPY": "false"}, 1, "false failed"),
            ("linked image with a checksum", "Image", ["--code-size", "0x10000"], {"ZIMG_OBJCOPY": d + "/objcopy-checksum"}, 1,
             "the linked image has a CheckSum or a certificate table"),
        ] + ([] if SANITIZED else [
            # Within the limits, but more memory than the test allows.
            ("kernel padded to 4 GiB", "4GiB-image", ["--code-size", "0x10000"], {}, 1,
             "out of memory while building " + d + "/boot.efi from the kernel " + d + "/4GiB-image"),
        ]) + [
            ("unknown option", "Image", ["--code-size", "0x10000", "--fast"], {}, 2, "unknown argument '--fast'"),
            ("level 0", "Image", ["--code-size", "0x10000", "--level", "0"], {}, 2, "not a level from 1 to 22"),
            ("level 23", "Image", ["--code-size", "0x10000", "--level", "23"], {}, 2, "not a level from 1 to 22"),
            ("code size not a number", "Image", ["--code-size", "64k"], {}, 2, "is not a number of bytes"),
            ("option without value", "Image", ["--code-size"], {}, 2, "--code-size needs a value"),
            # Refused before the kernel is even read.
            ("output is a folder", "absent", ["--code-size", "0x10000", "--output", d + "/empty-stub"], {}, 1,
             "--output " + d + "/empty-stub is a directory; name a file"),
            ("output ends in /", "absent", ["--code-size", "0x10000", "--output", d + "/boot.efi/"], {}, 2,
             "--output '" + d + "/boot.efi/' ends in '/'; name a file"),
        ]
        for name, kernel, extra, env, status, message in cases:
            for existing in (False, True):
                with self.subTest(name, existing_output=existing):
                    output = self.path("boot.efi")
                    if existing:
                        with open(output, "wb") as f:
                            f.write(b"old")
                    before = sorted(os.listdir(d))
                    args = ["build", "--kernel", self.path(kernel)]
                    if "--output" not in extra:
                        args += ["--output", output]
                    if "--stub-dir" not in extra:
                        args += ["--stub-dir", STUB_DIR]
                    r = run(args + extra, env=env, preexec_fn=limit_address_space)
                    self.assertEqual(r.returncode, status, r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertEqual(sorted(os.listdir(d)), before)
                    if existing:
                        with open(output, "rb") as f:
                            self.assertEqual(f.read(), b"old")
                        os.remove(output)

    def test_usage_errors(self):
        cases = [
            ([], "no command given"),
            (["pack"], "unknown command 'pack'"),
            (["build", "--output", "x.efi"], "--kernel FILE is required"),
            (["build", "--kernel", "Image"], "--output FILE is required"),
            (["inspect"], "inspect: FILE is required"),
            (["verify", "a", "b"], "only one FILE"),
            (["inspect", "--all", "a"], "unknown option '--all'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)
                self.assertIn("usage: mkzimg", r.stderr)

    def test_output_naming_the_kernel(self):
        kernel = make_kernel(self.path("Image"))
        os.link(self.path("Image"), self.path("hard"))
        os.symlink("Image", self.path("soft"))
        cases = [
            # (name, kernel, output)
            ("the same path", "Image", "Image"),
            ("another way to the same path", "Image", "../" + os.path.basename(self.dir) + "/Image"),
            ("a hard link to the kernel", "Image", "hard"),
            ("a symbolic link to the kernel", "Image", "soft"),
            ("the kernel through a symbolic link", "soft", "Image"),
        ]
        before = sorted(os.listdir(self.dir))
        for name, kernel_name, output in cases:
            with self.subTest(name):
                r = run(build_args(self.path(kernel_name), self.path(output), "--code-size", "0x10000"))
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("--output " + self.path(output) + " is the kernel " + self.path(kernel_name) + " itself",
                              r.stderr)
                self.assertEqual(sorted(os.listdir(self.dir)), before)
                self.assertTrue(os.path.islink(self.path("soft")))
                for path in ("Image", "hard"):
                    with open(self.path(path), "rb") as f:
                        self.assertEqual(f.read(), kernel)

    # Stand-ins for the linker, run by the build through ZIMG_LD: (what it does before it is under
    # way, what it does then). Each process of one appends its pid to READY.pids, and the last one
    # started makes READY once it is under way. Their waits end by themselves after about 20 s, so
    # that a build that fails to end them does not leave them for long.
    FIND_OUTPUT = 'out=; prev=; for a; do [ "$prev" = -o ] && out=$a; prev=$a; done\n'
    IDLE = "i=0; while [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
    FAKE_LINKERS = {
        # Waits until the test lets it go on (GO), then links.
        "waits": ("", 'while [ ! -e GO ]; do sleep 0.05; done\nexec ld.lld "$@"\n'),
        # Writes its output under a temporary name first, as ld.lld does, and removes it on SIGINT,
        # unless a SIGTERM ends the removal halfway.
        "leaves a temporary file":
            (FIND_OUTPUT + 'printf partial > "$out.tmp$$"\n'
             "trap 'trap - TERM; sleep 0.3; rm -f \"$out.tmp$$\"; exit 130' INT\n", IDLE),
        # A wrapper that runs the linker (WRAPPED_LINKER) as its child rather than through exec.
        "runs the linker as its child": None,
        # Still writes into the folder for a moment after SIGTERM, and says so in READY.late when it could.
        "writes on SIGTERM":
            (FIND_OUTPUT + "trap 'sleep 0.3; printf late > \"$out\" && touch READY.late; exit 143' TERM\n", IDLE),
        "ignores SIGTERM": ("trap '' TERM\n", IDLE),
        # Keeps its work in folders of its own inside the build's temporary folder.
        "leaves folders of its own": (FIND_OUTPUT + 'mkdir -p "$out.d/a/b" && printf partial > "$out.d/a/b/part"\n', IDLE),
    }
    WRAPPED_LINKER = (FIND_OUTPUT, IDLE + 'printf late > "$out"\n')

    def fake_linker(self, kind):
        folder = self.path("linkers")
        os.makedirs(folder, exist_ok=True)
        path, ready, go = (os.path.join(folder, name) for name in ("ld", "ready", "go"))

        def script(name, text):
            with open(name, "w") as f:
                f.write(("#!/bin/sh\necho $$ >> READY.pids\n" + text).replace("GO", go).replace("READY", ready))
        under_way = "touch READY\n"
        if self.FAKE_LINKERS[kind]:
            script(path, under_way.join(self.FAKE_LINKERS[kind]))
        else:
            script(path, 'sh "$0.child" "$@"\n')
            script(path + ".child", under_way.join(self.WRAPPED_LINKER))
        os.chmod(path, 0o755)
        return path, ready

    def test_signalled_build_leaves_nothing(self):
        """A signal during the build ends it and every process of its linker, and leaves nothing
        behind, whatever the linker does with the signal or leaves in the temporary folder; a signal
        the caller ignores (nohup, a background job) stays ignored and the build goes on."""
        cases = [
            # (signal, sent to the build's whole process group as a terminal does, linker, ignored by
            #  the caller, sent while compressing rather than linking)
            (signal.SIGTERM, False, "waits", False, False),
            (signal.SIGINT, False, "waits", False, False),
            (signal.SIGHUP, False, "waits", False, False),
            (signal.SIGQUIT, False, "waits", False, False),
            (signal.SIGPIPE, False, "waits", False, False),
            (signal.SIGHUP, False, "waits", True, False),
            (signal.SIGINT, True, "waits", False, True),
            (signal.SIGTERM, False, "leaves a temporary file", False, False),
            (signal.SIGINT, True, "leaves a temporary file", False, False),
            (signal.SIGHUP, True, "leaves a temporary file", False, False),
            (signal.SIGTERM, False, "runs the linker as its child", False, False),
            (signal.SIGINT, True, "runs the linker as its child", False, False),
            (signal.SIGTERM, False, "writes on SIGTERM", False, False),
            (signal.SIGTERM, False, "ignores SIGTERM", False, False),
            (signal.SIGINT, True, "leaves folders of its own", False, False),
        ]
        make_kernel(self.path("Image"))
        make_kernel(self.path("slow"), file_size=3_000_000, image_size=4 << 20)  # a few seconds at level 19
        # What the build's tools leave orphaned comes to this test, which never reaps it, as a careless
        # init process would not: the build must reap what is left of its linker itself.
        set_child_subreaper(True)
        self.addCleanup(set_child_subreaper, False)
        for sig, to_group, kind, ignored, compressing in cases:
            with self.subTest(signal=sig.name, to_group=to_group, linker=kind, ignored=ignored,
                              compressing=compressing):
                linker, ready = self.fake_linker(kind)

                def start():
                    # No core file from SIGQUIT, and the signal's disposition as the row says.
                    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                    signal.signal(sig, signal.SIG_IGN if ignored else signal.SIG_DFL)
                kernel = self.path("slow" if compressing else "Image")
                build = subprocess.Popen([MKZIMG] + build_args(kernel, self.path("boot.efi"), "--code-size", "0x10000"),
                                         env=dict(os.environ, ZIMG_LD=linker), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, preexec_fn=start, start_new_session=to_group)
                pids = []
                try:
                    # The temporary folder is made before compressing, the linker runs after.
                    for _ in range(3000):
                        if (os.path.exists(ready) if not compressing else
                                any(n.startswith(".mkzimg-") for n in os.listdir(self.dir))):
                            break
                        if build.poll() is not None:
                            self.fail("mkzimg ended too soon")
                        time.sleep(0.01)
                    else:
                        self.fail("the build never got so far")
                    if os.path.exists(ready + ".pids"):
                        with open(ready + ".pids") as f:
                            pids = [int(p) for p in f.read().split()]
                    if to_group:
                        os.killpg(build.pid, sig)
                    else:
                        build.send_signal(sig)
                    if ignored:
                        time.sleep(0.2)
                        open(os.path.join(os.path.dirname(linker), "go"), "w").close()
                    self.assertEqual(build.wait(timeout=10), 0 if ignored else -sig)
                finally:
                    if build.poll() is None:
                        build.kill()
                        build.wait()
                    alive = []
                    for pid in pids:
                        try:
                            os.kill(pid, signal.SIGKILL)
                            alive.append(pid)
                        except ProcessLookupError:
                            pass
                    linker_ran = os.path.exists(ready)
                    wrote_late = os.path.exists(ready + ".late")
                    shutil.rmtree(os.path.dirname(linker))
                    left = sorted(os.listdir(self.dir))
                    for name in left:  # so that the next row starts afresh
                        if name not in ("Image", "slow"):
                            shutil.rmtree(self.path(name)) if os.path.isdir(self.path(name)) else os.remove(self.path(name))
                self.assertEqual(left, ["Image", "boot.efi", "slow"] if ignored else ["Image", "slow"])
                self.assertEqual(alive, [], "the linker's processes outlived the build")
                self.assertEqual(linker_ran, not compressing)
                # The folder stays until every process of the linker has ended.
                self.assertEqual(wrote_late, kind == "writes on SIGTERM")

    def test_output_folder_unusable(self):
        make_kernel(self.path("Image"))
        # A folder whose temporary folder's name fits a path, but not the files inside it.
        deep = self.dir
        while len(deep) + len("/.mkzimg-XXXXXX") < 4095 - 250:
            deep = os.path.join(deep, "d" * 200)
        deep = os.path.join(deep, "d" * (4095 - len("/.mkzimg-XXXXXX") - len(deep) - 1))
        os.makedirs(deep)
        cases = [
            # (name, output folder, message)
            ("missing", self.path("no"), "cannot create a temporary folder in " + self.path("no")),
            ("path too long for the temporary files", deep, "the path is too long"),
        ]
        for name, folder, message in cases:
            with self.subTest(name):
                r = run(build_args(self.path("Image"), folder + "/boot.efi", "--code-size", "0x10000"))
                if os.path.isdir(folder):
                    self.assertEqual(os.listdir(folder), [])
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)


def put_u32(offset, value):
    def change(b):
        struct.pack_into("<I", b, offset, value & 0xFFFFFFFF)
    return change


class MalformedTests(unittest.TestCase):
    """Each row damages a good image one way; inspect and verify must both refuse it, naming the
    file and what is wrong."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="mkzimg-test-")
        make_kernel(os.path.join(cls.dir, "Image"))
        good = os.path.join(cls.dir, "good.efi")
        r = run(build_args(os.path.join(cls.dir, "Image"), good, "--code-size", hex(CODE_SIZE)))
        assert r.returncode == 0, r.stderr
        with open(good, "rb") as f:
            cls.good = f.read()
        signing.sign_image(good, os.path.join(cls.dir, "signed.efi"), cls.dir)
        with open(os.path.join(cls.dir, "signed.efi"), "rb") as f:
            cls.signed = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_malformed_images(self):
        g = self.good
        offset, size = u32(g, 8), u32(g, 12)
        size_word = offset + size
        code_size_at = (size_word + 4 + 3) & ~3
        middle = offset + size // 2

        def flip(at):
            def change(b):
                b[at] ^= 0x01
            return change

        def cut(length):
            def change(b):
                del b[length:]
            return change

        def append(b):
            b += b"\0"

        def put_bytes(at, data):
            def change(b):
                b[at:at + len(data)] = data
            return change

        # The signed image, then a change to it.
        s = self.signed
        cert_at, cert_size = certificate_table(s)

        def signed(*changes):
            def change(b):
                b[:] = s
                for c in changes:
                    c(b)
            return change

        def insert_before_certificates(data):
            def change(b):
                b[cert_at:cert_at] = data
                struct.pack_into("<I", b, CERTIFICATE_DIRECTORY, cert_at + len(data))
            return change

        def certificates(table):
            """The certificate table replaced by `table`, the directory's Size and the file's end with it."""
            def change(b):
                b[cert_at:] = table
                struct.pack_into("<I", b, CERTIFICATE_DIRECTORY + 4, len(table))
            return change

        def entry(length):
            """sbsign's certificate with the length `length`, cut to it (3 bytes short of its table's size
            gives an entry that 3 bytes of padding complete)."""
            return struct.pack("<I", length) + s[cert_at + 4:cert_at + length]

        short = entry(cert_size - 3)
        empty_certificate = struct.pack("<IHH", 8, 0x0200, 0x0002)

        cases = [
            # (name, change, message)
            ("empty file", cut(0), "too short for a container header"),
            ("cut inside the headers", cut(0x800), "truncated: 2048 bytes"),
            ("last byte missing", cut(len(g) - 1), "truncated"),
            ("a byte too many", append, "must end with .data's raw data"),
            ("no MZ", put_bytes(0, b"ZM"), "no \"MZ\" signature"),
            ("wrong container magic", put_bytes(4, b"zimG"), "not a zimg container"),
            ("reserved bytes set", put_bytes(0x10, b"\x01"), "reserved bytes"),
            ("wrong compression name", put_bytes(0x18, b"zstX"), "compression name is not \"zstd\""),
            ("wrong image magic", put_u32(0x38, 0x818223CE), "image magic is 0x818223CE"),
            ("wrong PE offset", put_u32(0x3C, 0x80), "PE header offset is 0x80"),
            ("no PE signature", put_bytes(0x40, b"PX"), "no PE signature"),
            ("x86-64 machine", put_bytes(0x44, b"\x64\x86"), "Machine is 0x8664"),
            ("three sections", put_bytes(0x46, b"\x03"), "NumberOfSections is 0x3"),
            ("relocations-stripped flag", put_bytes(0x56, b"\x07"), "Characteristics is 0x207"),
            ("PE32 magic", put_bytes(0x58, b"\x0b\x01"), "Magic is 0x10B"),
            ("SizeOfCode off", put_u32(0x58 + 4, u32(g, 0x58 + 4) + 0x1000), "SizeOfCode"),
            ("SizeOfImage off", put_u32(0x58 + 56, u32(g, 0x58 + 56) + 0x1000), "SizeOfImage"),
            ("a data directory set", put_u32(0x58 + 112 + 40, 0x1000), "data directory is not empty"),
            ("junk behind the section table", put_bytes(0x200, b"\x01"), "behind the section table is not zero"),
            (".text renamed", put_bytes(0xF8, b".code"), "does not name .text"),
            (".text writable", put_u32(0xF8 + 36, 0xE0000020), ".text has characteristics 0xE0000020"),
            (".data raw size", put_u32(0xF8 + 40 + 16, 0x400), ".data has virtual size"),
            ("payload offset outside the file", put_u32(8, 0x7FFFFFF0), "do not lie inside .text"),
            ("payload size past the file", put_u32(12, 0xFFFFFFF0), "do not lie inside .text"),
            ("payload offset in the headers", put_u32(8, 0x800), "do not lie inside .text"),
            ("payload offset one byte late", put_u32(8, offset + 1), "does not start with a zstd frame"),
            ("payload size one byte short", put_u32(12, size - 1), "damaged or truncated"),
            ("frame with content size", put_bytes(offset + 4, b"\x44"), "header descriptor is 0x44"),
            ("flipped byte in the frame", flip(middle), "does not decode"),
            ("flipped byte in the checksum", flip(size_word - 1), "does not decode: Restored data doesn't match checksum"),
            ("size word one too large", put_u32(size_word, KERNEL_IMAGE_SIZE + 1),
             "inflates to 1048576 bytes, but payload_inflated_size says 1048577"),
            ("size word one too small", put_u32(size_word, KERNEL_IMAGE_SIZE - 1), "inflates to more than"),
            ("size word zero", put_u32(size_word, 0), "payload_inflated_size is 0"),
            ("code size not 64 KiB aligned", put_u32(code_size_at, CODE_SIZE + 0x1000), "image_code_size 0x41000"),
            ("code size past the image", put_u32(code_size_at, KERNEL_IMAGE_SIZE + 0x10000), "larger than payload_inflated_size"),
            ("entry point in the payload", put_u32(0x58 + 16, offset + 8), "AddressOfEntryPoint"),
            ("certificate table in .text", put_u32(CERTIFICATE_DIRECTORY, 0x2000),
             "the certificate table at 0x2000 lies inside the image"),
            ("signed: certificate table in .data", signed(put_u32(CERTIFICATE_DIRECTORY, len(g) - 0x100)),
             "lies inside the image (its sections end at"),
            ("signed: certificate table off an 8-byte boundary", signed(put_u32(CERTIFICATE_DIRECTORY, cert_at + 4)),
             "is not on an 8-byte boundary"),
            ("signed: certificate table size 0", signed(put_u32(CERTIFICATE_DIRECTORY + 4, 0)),
             "size (0 bytes) is too small for one certificate"),
            ("signed: certificate table past the end", signed(put_u32(CERTIFICATE_DIRECTORY + 4, cert_size + 8)),
             "runs past the end of the file"),
            ("signed: last byte missing", signed(cut(len(s) - 1)), "runs past the end of the file"),
            ("signed: a byte behind the certificates", signed(append), "must end with the certificate table"),
            ("signed: junk before the certificates", signed(insert_before_certificates(b"\x01" + bytes(7))),
             "between .data's raw data and the certificate table are not zero"),
            ("signed: certificate length 0", signed(put_u32(cert_at, 0)), "has length 0, outside 8 to"),
            ("signed: certificate longer than the table", signed(put_u32(cert_at, cert_size + 1)), "outside 8 to"),
            ("signed: second certificate header cut",
             signed(put_u32(cert_at, cert_size - 12), put_bytes(cert_at + cert_size - 12, bytes(4)),
                    put_u32(CERTIFICATE_DIRECTORY + 4, cert_size - 4), cut(len(s) - 4)),
             "ends inside the certificate header at 0x%X" % (cert_at + cert_size - 8)),
            ("signed: certificate revision 3.0", signed(put_bytes(cert_at + 4, b"\x00\x03")), "revision 0x0300"),
            # The entries, each padded to 8 bytes, fill the table exactly.
            ("signed: table size 1 byte into the padding", signed(certificates(short)),
             "the certificates, each padded to 8 bytes, take %d bytes, but the certificate table's size is %d"
             % (cert_size, cert_size - 3)),
            ("signed: table size 2 bytes into the padding", signed(certificates(short + bytes(1))),
             "take %d bytes, but the certificate table's size is %d" % (cert_size, cert_size - 2)),
            ("signed: second certificate's padding cut", signed(certificates(short + bytes(3) + short)),
             "take %d bytes, but the certificate table's size is %d" % (2 * cert_size, 2 * cert_size - 3)),
            ("signed: padding not zero", signed(certificates(short + b"\0\0\x01")),
             "the padding behind the certificate at 0x%X is not zero" % cert_at),
            # Each entry holds a certificate behind its header.
            ("signed: one certificate of its header alone", signed(certificates(empty_certificate)),
             "the certificate at 0x%X is empty: its length is 8" % cert_at),
            ("signed: a table of certificate headers alone", signed(certificates(empty_certificate * (cert_size // 8))),
             "the certificate at 0x%X is empty" % cert_at),
            ("signed: an empty certificate behind a real one", signed(certificates(s[cert_at:] + empty_certificate)),
             "the certificate at 0x%X is empty" % (cert_at + cert_size)),
            # Types that PE/COFF (0x0001-0x0004) or UEFI (0x0EF0, 0x0EF1) define.
            ("signed: certificate type 0x0000", signed(put_bytes(cert_at + 6, b"\x00\x00")), "has type 0x0000, not one"),
            ("signed: certificate type 0x0005", signed(put_bytes(cert_at + 6, b"\x05\x00")), "has type 0x0005, not one"),
            ("signed: certificate type 0x0EEF", signed(put_bytes(cert_at + 6, b"\xef\x0e")), "has type 0x0EEF, not one"),
            ("signed: certificate type 0x0EF2", signed(put_bytes(cert_at + 6, b"\xf2\x0e")), "has type 0x0EF2, not one"),
            ("signed: certificate type 0x1234", signed(put_bytes(cert_at + 6, b"\x34\x12")), "has type 0x1234, not one"),
            ("signed: base relocations set", signed(put_u32(0x58 + 112 + 40, 0x1000)), "a PE data directory is not empty: entry 5"),
            ("signed: flipped byte in the frame", signed(flip(middle)), "does not decode"),
            ("signed: size word one too small", signed(put_u32(size_word, KERNEL_IMAGE_SIZE - 1)), "inflates to more than"),
        ]
        path = os.path.join(self.dir, "bad.efi")
        for name, change, message in cases:
            with self.subTest(name):
                damaged = bytearray(g)
                change(damaged)
                self.assertNotEqual(bytes(damaged), g)
                with open(path, "wb") as f:
                    f.write(damaged)
                for command in ("inspect", "verify"):
                    r = run([command, path])
                    self.assertEqual(r.returncode, 1, command)
                    self.assertEqual(r.stdout, "", command)
                    self.assertIn("mkzimg: " + path + ": ", r.stderr, command)
                    self.assertIn(message, r.stderr, command)

    def test_signed_images_pass(self):
        """Signing sets the CheckSum and appends a certificate table; verify takes such an image, and
        inspect shows where the table lies and what it holds."""
        s = self.signed
        cert_at, cert_size = certificate_table(s)
        self.assertEqual(cert_at, len(self.good))
        self.assertNotEqual(u32(s, CHECKSUM), 0)
        padded = bytearray(s)
        padded[cert_at:cert_at] = bytes(8)  # zeros up to a later 8-byte boundary
        struct.pack_into("<I", padded, CERTIFICATE_DIRECTORY, cert_at + 8)
        length = u32(s, cert_at)

        def entry(revision, kind, length=length):
            """sbsign's certificate under another revision, type or length, padded with zeros to 8 bytes."""
            e = struct.pack("<IHH", length, revision, kind) + s[cert_at + 8:cert_at + length]
            return e + bytes(-len(e) % 8)

        def with_table(table):
            image = bytearray(s[:cert_at] + table)
            struct.pack_into("<I", image, CERTIFICATE_DIRECTORY + 4, len(table))
            return bytes(image)

        def listed(at, *entries):
            """The lines inspect prints for the certificates of a table at `at`: (length, revision, type)."""
            lines = []
            for i, (size, revision, kind) in enumerate(entries):
                lines.append("  certificate %d: at 0x%X, %d bytes, revision %s, type %s\n" % (i + 1, at, size, revision, kind))
                at += size + (-size % 8)
            return lines

        pkcs7 = "0x0002 (PKCS#7 signed data, Authenticode)"
        cases = [
            # (name, image, certificate table offset and size, certificates, lines of the first ones, checksum)
            ("signed by sbsign", s, (cert_at, cert_size), 1, listed(cert_at, (length, "0x0200 (2.0)", pkcs7)),
             u32(s, CHECKSUM)),
            ("certificate table behind zero padding", bytes(padded), (cert_at + 8, cert_size), 1,
             listed(cert_at + 8, (length, "0x0200 (2.0)", pkcs7)), u32(s, CHECKSUM)),
            ("length padded to 8 bytes", with_table(entry(0x0200, 2, cert_size)), (cert_at, cert_size), 1,
             listed(cert_at, (cert_size, "0x0200 (2.0)", pkcs7)), u32(s, CHECKSUM)),
            ("revision 1.0", with_table(entry(0x0100, 2)), (cert_at, cert_size), 1,
             listed(cert_at, (length, "0x0100 (1.0)", pkcs7)), u32(s, CHECKSUM)),
            ("the types of PE/COFF", with_table(entry(0x0200, 1) + entry(0x0200, 2) + entry(0x0200, 3) + entry(0x0200, 4)),
             (cert_at, 4 * cert_size), 4,
             listed(cert_at, (length, "0x0200 (2.0)", "0x0001 (X.509 certificate)"), (length, "0x0200 (2.0)", pkcs7),
                    (length, "0x0200 (2.0)", "0x0003 (reserved)"),
                    (length, "0x0200 (2.0)", "0x0004 (terminal server protocol stack signature)")), u32(s, CHECKSUM)),
            ("the types of UEFI", with_table(entry(0x0200, 0x0EF0) + entry(0x0200, 0x0EF1, cert_size)),
             (cert_at, 2 * cert_size), 2,
             listed(cert_at, (length, "0x0200 (2.0)", "0x0EF0 (EFI PKCS#1 v1.5 signature)"),
                    (cert_size, "0x0200 (2.0)", "0x0EF1 (EFI GUID-typed signature)")), u32(s, CHECKSUM)),
            ("unsigned with a checksum", self.good[:CHECKSUM] + s[CHECKSUM:CHECKSUM + 4] + self.good[CHECKSUM + 4:],
             None, 0, [], u32(s, CHECKSUM)),
        ]
        path = os.path.join(self.dir, "check.efi")
        for name, image, table, count, lines, checksum in cases:
            with self.subTest(name):
                with open(path, "wb") as f:
                    f.write(image)
                r = run(["verify", path])
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
                r = run(["inspect", path])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("  CheckSum: 0x%X\n" % checksum, r.stdout)
                if table:
                    self.assertIn("signature: present, %d certificate%s (not verified)\n" % (count, "s" if count > 1 else ""),
                                  r.stdout)
                    self.assertIn("  certificate table: offset 0x%X, size %d bytes\n" % table, r.stdout)
                    for line in lines:
                        self.assertIn(line, r.stdout)
                else:
                    self.assertIn("signature: none (no certificate table)\n", r.stdout)

    def test_unreadable_files(self):
        os.mkfifo(os.path.join(self.dir, "fifo"))
        sparse_file(os.path.join(self.dir, "5GiB.efi"), 5 << 30)
        sparse_file(os.path.join(self.dir, "15TiB.efi"), 15 << 40)
        sparse_file(os.path.join(self.dir, "4GiB.efi"), (4 << 30) - 1)
        # A good image's headers with 4 GiB - 1 bytes behind them, and headers that say the image is
        # that large: only the second is worth reading whole.
        sparse_file(os.path.join(self.dir, "4GiB-behind-headers.efi"), (4 << 30) - 1, self.good[:0x1000])
        text_size = 0xFFFFE000
        huge = bytearray(self.good[:0x1000])
        for offset, value in ((0x58 + 4, text_size), (0x58 + 56, 0x1000 + text_size + 0x400), (0xF8 + 8, text_size),
                              (0xF8 + 16, text_size), (0xF8 + 40 + 12, 0x1000 + text_size),
                              (0xF8 + 40 + 20, 0x1000 + text_size)):
            put_u32(offset, value)(huge)
        sparse_file(os.path.join(self.dir, "4GiB-image.efi"), 0x1000 + text_size + 0x200, bytes(huge))
        cases = [
            # (file, message)
            ("absent.efi", "cannot open image {path}"),
            ("fifo", "image {path} is not a regular file"),
            ("5GiB.efi", "image {path} is too large: 5368709120 bytes, more than 4294967295"),
            ("15TiB.efi", "image {path} is too large: 16492674416640 bytes"),
            # Refused from the headers, before the rest is read (which the test's memory would not hold).
            ("4GiB.efi", "{path}: not a valid zimg boot image: no \"MZ\" signature at offset 0"),
            ("4GiB-behind-headers.efi", "{path}: not a valid zimg boot image: 4294967295 bytes, but the file must "
             "end with .data's raw data at 0x%X" % len(self.good)),
        ] + ([] if SANITIZED else [
            # Headers that pass and say the image fills the file: within the limit, but more memory than
            # the test allows.
            ("4GiB-image.efi", "cannot read image {path}: out of memory for its 4294963712 bytes"),
        ])
        for name, message in cases:
            path = os.path.join(self.dir, name)
            for command in ("inspect", "verify"):
                with self.subTest(name, command=command):
                    r = run([command, path], preexec_fn=limit_address_space)
                    self.assertEqual((r.returncode, r.stdout), (1, ""))
                    self.assertIn("mkzimg: " + message.format(path=path), r.stderr)


GROUPS = {"build": BuildTests, "refusals": RefusalTests, "malformed": MalformedTests}


def main():
    global MKZIMG, STUB_DIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--mkzimg", required=True)
    parser.add_argument("--stub-dir", required=True)
    parser.add_argument("groups", nargs="*", help="any of " + ", ".join(sorted(GROUPS)) + " (default: all)")
    options = parser.parse_args()
    for g in options.groups:
        if g not in GROUPS:
            parser.error(f"unknown group {g!r}")
    groups = options.groups or sorted(GROUPS)
    MKZIMG, STUB_DIR = os.path.abspath(options.mkzimg), options.stub_dir
    if not os.path.isfile(os.path.join(STUB_DIR, "zimg.ld")):
        sys.exit(f"mkzimg_test: {STUB_DIR} holds no stub link inputs: build the target preset first")
    loader = unittest.TestLoader()
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(GROUPS[g]) for g in groups)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
