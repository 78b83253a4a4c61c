"""Authenticode signing for the tests and the demo: a throwaway code-signing
certificate made with openssl, and osslsigncode to sign and verify. Each
gives the finished process, so that the caller says what a failure means."""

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
