"""Signs boot images for Secure Boot as users do, with sbsign, for the boot scenarios and the
builder's tests. The key, its certificate and the key's passphrase are settings handed over in
the environment (ZIMG_SIGNING_KEY, ZIMG_SIGNING_CERT, ZIMG_SIGNING_KEY_PASSPHRASE; by default
Debian's snakeoil test key, which the firmware's Secure Boot variable store enrols). The
passphrase reaches openssl through the environment, never on a command line, and the unlocked
key exists only while the image is signed, readable by its owner alone."""
import os
import subprocess

SIGNING_SETTINGS = ("ZIMG_SIGNING_KEY", "ZIMG_SIGNING_CERT", "ZIMG_SIGNING_KEY_PASSPHRASE")


def _check(cmd, result):
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {result.stderr.decode(errors='replace')}")


def sign_image(image, signed, workdir):
    """Writes `image` signed to `signed`; `workdir` is a private folder for the unlocked key."""
    missing = [name for name in SIGNING_SETTINGS if not os.environ.get(name)]
    if missing:
        raise RuntimeError("signing needs the settings " + ", ".join(missing) + " in the environment")
    key = os.path.join(workdir, "signing.key")
    fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        unlock = ["openssl", "pkey", "-in", os.environ["ZIMG_SIGNING_KEY"], "-passin", "env:ZIMG_SIGNING_KEY_PASSPHRASE"]
        with os.fdopen(fd, "wb") as out:
            _check(unlock, subprocess.run(unlock, stdout=out, stderr=subprocess.PIPE))
        sbsign = ["sbsign", "--key", key, "--cert", os.environ["ZIMG_SIGNING_CERT"], "--output", signed, image]
        _check(sbsign, subprocess.run(sbsign, capture_output=True))
    finally:
        os.remove(key)
