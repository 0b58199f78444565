#!/usr/bin/env python3
"""The world's update key: a minisign key pair and minisign signatures, made
with the openssl command (Ed25519) since Python's standard library has none.
Runs before any build exists: the public key is compiled into the
demonstration build.

  update_signing.py keygen SECRET_PEM PUBLIC_FILE
  update_signing.py sign SECRET_PEM PUBLIC_FILE FILE TRUSTED_COMMENT  > FILE.minisig

The secret key stays an OpenSSL PEM file (mode 0600); the public file is the
minisign public-key file the program's configuration takes. Signatures are
the pre-hashed kind (BLAKE2b-512 of the file, algorithm "ED").
"""
import base64
import hashlib
import os
import secrets
import subprocess
import sys
import tempfile

PK_ALG = b"Ed"
SIG_ALG_PREHASHED = b"ED"


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, stdout=subprocess.PIPE, check=True).stdout


def ed25519_sign(secret_pem, message):
    # Ed25519 signs in one pass, which openssl does only over a file.
    with tempfile.NamedTemporaryFile() as f:
        f.write(message)
        f.flush()
        sig = openssl("pkeyutl", "-sign", "-rawin", "-inkey", secret_pem, "-in", f.name)
    if len(sig) != 64:
        raise RuntimeError("openssl gave no Ed25519 signature")
    return sig


def read_public(public_file):
    """(key id, key line) of a minisign public-key file."""
    with open(public_file) as f:
        lines = [l.strip() for l in f if l.strip() and not l.startswith("untrusted comment:")]
    raw = base64.b64decode(lines[0], validate=True)
    if len(raw) != 42 or raw[:2] != PK_ALG:
        raise ValueError(f"{public_file}: not a minisign public key")
    return raw[2:10], lines[0]


def keygen(secret_pem, public_file):
    fd = os.open(secret_pem, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.close(fd)
    openssl("genpkey", "-algorithm", "ed25519", "-out", secret_pem)
    der = openssl("pkey", "-in", secret_pem, "-pubout", "-outform", "DER")
    key_id = secrets.token_bytes(8)
    line = base64.b64encode(PK_ALG + key_id + der[-32:]).decode()
    with open(public_file, "w") as f:
        f.write(f"untrusted comment: minisign public key {key_id[::-1].hex().upper()}\n{line}\n")


def sign(secret_pem, public_file, data, trusted_comment):
    """The four-line minisign signature file of `data`, as text."""
    if "\n" in trusted_comment or "\r" in trusted_comment:
        raise ValueError("a trusted comment is one line")
    key_id, _ = read_public(public_file)
    sig = ed25519_sign(secret_pem, hashlib.blake2b(data, digest_size=64).digest())
    # The global signature binds the trusted comment to the file's signature.
    global_sig = ed25519_sign(secret_pem, sig + trusted_comment.encode())
    return ("untrusted comment: signature from the world's update key\n"
            f"{base64.b64encode(SIG_ALG_PREHASHED + key_id + sig).decode()}\n"
            f"trusted comment: {trusted_comment}\n"
            f"{base64.b64encode(global_sig).decode()}\n")


def main(argv):
    if len(argv) == 4 and argv[1] == "keygen":
        keygen(argv[2], argv[3])
        return 0
    if len(argv) == 6 and argv[1] == "sign":
        with open(argv[4], "rb") as f:
            sys.stdout.write(sign(argv[2], argv[3], f.read(), argv[5]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
