#!/usr/bin/env python3
"""The updater's public key for a build that names none: a key pair of this build folder's own
(made once with openssl), printed as the base64 of a minisign public-key file. Release builds set
VORN_UPDATER_PUBKEY to the maker's key instead.

    updater_key.py FOLDER             prints the public key setting, making the pair when missing
    updater_key.py FOLDER sign FILE   prints the base64 signature file for FILE (tests)
"""
import base64
import hashlib
import os
import subprocess
import sys
import tempfile


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


def ensure(folder):
    secret = os.path.join(folder, "secret.pem")
    key_id = os.path.join(folder, "keyid")
    if not os.path.exists(secret):
        os.makedirs(folder, exist_ok=True)
        openssl("genpkey", "-algorithm", "ed25519", "-out", secret)
        os.chmod(secret, 0o600)
        with open(key_id, "wb") as f:
            f.write(os.urandom(8))
    with open(key_id, "rb") as f:
        return secret, f.read()


def raw_public(secret):
    der = openssl("pkey", "-in", secret, "-pubout", "-outform", "DER")
    return der[-32:]


def public_setting(folder):
    secret, kid = ensure(folder)
    line = base64.b64encode(b"Ed" + kid + raw_public(secret)).decode()
    text = f"untrusted comment: minisign public key {kid[::-1].hex().upper()}\n{line}\n"
    return base64.b64encode(text.encode()).decode()


def ed25519(secret, message):
    with tempfile.NamedTemporaryFile() as m:
        m.write(message)
        m.flush()
        return openssl("pkeyutl", "-sign", "-inkey", secret, "-rawin", "-in", m.name)


def signature_setting(folder, path, prehashed=True, comment="timestamp:0\tfile:release.tar.gz"):
    secret, kid = ensure(folder)
    with open(path, "rb") as f:
        data = f.read()
    message = hashlib.blake2b(data, digest_size=64).digest() if prehashed else data
    sig = ed25519(secret, message)
    glob = ed25519(secret, sig + comment.encode())
    text = ("untrusted comment: signature from the build's key\n"
            + base64.b64encode((b"ED" if prehashed else b"Ed") + kid + sig).decode() + "\n"
            + "trusted comment: " + comment + "\n"
            + base64.b64encode(glob).decode() + "\n")
    return base64.b64encode(text.encode()).decode()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[2] == "sign":
        print(signature_setting(sys.argv[1], sys.argv[3]))
    else:
        print(public_setting(sys.argv[1]), end="")
