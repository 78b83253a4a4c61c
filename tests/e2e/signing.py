"""Authenticode signing for the tests and the demo: a throwaway code-signing
certificate made with openssl, and osslsigncode to sign and verify. Each
gives the finished process, so that the caller says what a failure means.
And a signed file changed the way anyone could: a byte changed and the
digest in the signed content written anew, the PKCS#7 signature left as it
was."""

import hashlib
import struct
import subprocess


def _run(*cmd):
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, check=False)


def make_certificate(key, cert, subject):
    """A self-signed code-signing certificate of two days in cert, its key in key."""
    return _run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                "-out", cert, "-days", "2", "-subj", subject,
                "-addext", "extendedKeyUsage=codeSigning")


def sign(key, cert, name, source, target):
    """source signed as target, with name as the program's description."""
    return _run("osslsigncode", "sign", "-certs", cert, "-key", key, "-n", name,
                "-in", source, "-out", target)


def verify(cert, path):
    return _run("osslsigncode", "verify", "-CAfile", cert, path)


def _table_offset(data):
    """Where the certificate table starts, by the PE header's entry."""
    entry = struct.unpack_from("<I", data, 0x3C)[0] + 24 + 96 + 8 * 4
    return struct.unpack_from("<I", data, entry)[0]


def authenticode_digest(data):
    """The SHA-256 that signing takes of a 32-bit PE: every byte before the
    certificate table but the checksum and the table's own entry."""
    optional = struct.unpack_from("<I", data, 0x3C)[0] + 24
    checksum, entry = optional + 64, optional + 96 + 8 * 4
    end = _table_offset(data)
    return hashlib.sha256(bytes(data[:checksum]) + bytes(data[checksum + 4:entry]) +
                          bytes(data[entry + 8:end])).digest()


def with_digest_written_anew(signed, offset):
    """The signed file's bytes with the byte at offset changed and the
    digest in the signed content made to match, or None when the digest is
    not found there."""
    data = bytearray(signed)
    old = authenticode_digest(data)
    data[offset] ^= 0x20
    at = bytes(data).find(old, _table_offset(data))
    if at < 0:
        return None
    data[at:at + len(old)] = authenticode_digest(data)
    return bytes(data)
