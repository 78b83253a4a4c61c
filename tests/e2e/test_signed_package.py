#!/usr/bin/env python3
"""Signed packages: a package built by stubpack and signed with osslsigncode
and a throwaway code-signing certificate made here with openssl.

Signing appends a certificate table after the last byte and changes two
header fields (the checksum and the table's entry), none of which the stub
reads: the length test asks for a least length and the CRC block ends
before the table. So the signed package runs as the unsigned one did,
stubpack --describe and stubsim read it alike, and a change after signing
breaks the signature while the stub still judges the package by its CRC.
stubpack --describe verifies the PKCS#7 signature over the digest too, so
that a change whose digest is written anew is found, and ends nonzero for
a signature that does not hold."""

import json
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

import signing
from harness.boxes import DAMAGED_PACKAGE
from harness.build import HarnessError, built_exe, stubpack_exe, stubsim_exe
from harness.cases import SharedPrefixTestCase
from harness.host import shared
from harness.prefixes import DOWNLOADS
from harness.records import read_probe

STUB = DOWNLOADS + "\\setup.exe"


def setUpModule():
    shared().prepare()


def run(*cmd):
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, check=False)


class SignedPackage(SharedPrefixTestCase):

    PREFIX_KINDS = ("win32", "win64")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.keys = Path(tempfile.mkdtemp(prefix="signing-", dir=cls._packages))
        cls.key, cls.cert = cls.keys / "key.pem", cls.keys / "cert.pem"
        made = signing.make_certificate(cls.key, cls.cert, "/CN=Throwaway code signing")
        if made.returncode:
            raise HarnessError("openssl: " + made.stderr)

    def sign(self, package, name):
        signed = package.with_name(name)
        signed.unlink(missing_ok=True)
        done = signing.sign(self.key, self.cert, "Example setup", package, signed)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return signed

    def verify(self, path):
        return signing.verify(self.cert, path)

    def probe_package(self):
        return self.package("signed", "--company", "Example Ltd",
                            installer32=built_exe("probe.exe", "PROBE_EXE"))

    def changed_copy(self, signed, offset, name):
        data = bytearray(signed.read_bytes())
        data[offset] ^= 0x20
        copy = signed.with_name(name)
        copy.write_bytes(bytes(data))
        return copy

    def describe(self, path, code=0):
        """The fields --describe prints; it ends with code (4 a damaged
        package, 5 a signature that does not hold)."""
        out = run(stubpack_exe(), "--describe", path)
        self.assertEqual(out.returncode, code, out.stdout + out.stderr)
        return dict(line.split(" = ", 1) for line in out.stdout.splitlines() if " = " in line)

    def outcome(self, path):
        out = run(stubsim_exe(), "--json", path)
        return json.loads(out.stdout)["outcome"]

    def run_in(self, kind, package):
        prefix = self.prefix(kind)
        prefix.set_windows_version("win7")
        prefix.place(package, STUB)
        record = prefix.probe_record("signed")
        before = prefix.temp_files()
        result = prefix.run(STUB, env=prefix.probe_env(record))
        return prefix, result, read_probe(record), before

    def test_signing_appends_a_table_that_verifies_and_changes_no_record(self):
        package = self.probe_package()
        signed = self.sign(package, "signed-once.exe")
        verified = self.verify(signed)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)

        plain, data = package.read_bytes(), signed.read_bytes()
        self.assertGreater(len(data), len(plain))
        unsigned, described = self.describe(package), self.describe(signed)
        self.assertEqual(unsigned["signature"], "none")
        self.assertIn("present, SHA-256 digest matches and its PKCS#7 signature verifies: not changed after "
                      "signing; the certificate chain is not checked (osslsigncode verify, signtool verify)",
                      described["signature"])
        table_at = int(described["signature"].split(" bytes at ")[1].split()[0])
        self.assertGreaterEqual(table_at, len(plain))
        # The package's bytes are as they were (the header aside: checksum, table entry).
        header_at = int(unsigned["headerOffset"].split()[0])
        self.assertEqual(data[header_at:len(plain)], plain[header_at:])
        for name in set(unsigned) - {"file", "fileLength", "signature"}:
            self.assertEqual(described[name].split("  #")[0], unsigned[name].split("  #")[0], name)
        self.assertIn("the file reaches it", described["expectedFileSize"])
        self.assertIn("matches", described["expectedCrc"])
        self.assertEqual(self.outcome(signed), self.outcome(package))
        # Bytes appended after the table are outside what the signature covers: said, not hidden.
        appended = signed.with_name("signed-appended.exe")
        appended.write_bytes(data + b"extra")
        self.assertIn("verifies: not changed after signing; the certificate chain is not checked "
                      "(osslsigncode verify, signtool verify); 5 bytes after the certificate table",
                      self.describe(appended)["signature"])

    def test_the_signed_package_runs_in_both_prefixes_and_deletes_its_copy(self):
        signed = self.sign(self.probe_package(), "signed-run.exe")
        for kind in ("win32", "win64"):
            with self.subTest(kind=kind):
                prefix, result, records, before = self.run_in(kind, signed)
                self.assertBoxes(result, [])
                self.assertEqual(result.exit_code, 0, result.describe())
                self.assertEqual(len(records), 1, records)
                self.assertIn("ended", records[0])
                self.assertEqual(prefix.temp_files(), before)

    def test_a_change_after_signing_breaks_the_signature_and_the_crc_still_judges(self):
        signed = self.sign(self.probe_package(), "signed-changed.exe")
        fields = self.describe(signed)
        packed_at = int(fields["installer32.dataOffset"].split()[0])
        company_at = signed.read_bytes().find("Example Ltd".encode("utf-16-le"))
        self.assertGreater(company_at, 0)
        rows = [
            # (what changed, offset, the stub's verdict, --describe's exit code)
            ("packed installer, inside the CRC block", packed_at + 40, "damaged", 4),
            ("version text, outside the CRC block", company_at, "runs", 5),
        ]
        for what, offset, verdict, code in rows:
            with self.subTest(changed=what):
                changed = self.changed_copy(signed, offset, f"changed-{offset}.exe")
                self.assertNotEqual(self.verify(changed).returncode, 0)
                self.assertIn("differs: the file was changed after signing",
                              self.describe(changed, code)["signature"])
                prefix, result, records, before = self.run_in("win32", changed)
                if verdict == "damaged":
                    self.assertBoxes(result, [(STUB, DAMAGED_PACKAGE)])
                    self.assertEqual(records, [])
                    self.assertEqual(self.outcome(changed), "box: damaged")
                else:
                    self.assertBoxes(result, [])
                    self.assertEqual(len(records), 1, records)
                    self.assertTrue(self.outcome(changed).startswith("start 32"))
                self.assertEqual(prefix.temp_files(), before)

    def test_a_change_whose_digest_is_written_anew_fails_the_pkcs7_check(self):
        """Anyone who changes the file can write its digest anew into the
        signed content: the digest then matches, and only the PKCS#7
        signature over it tells, as osslsigncode verify does."""
        signed = self.sign(self.probe_package(), "signed-forged.exe")
        company_at = signed.read_bytes().find("Example Ltd".encode("utf-16-le"))
        data = signing.with_digest_written_anew(signed.read_bytes(), company_at)  # outside the CRC block
        self.assertIsNotNone(data, "the digest in the signed content")
        forged = signed.with_name("signed-forged-digest.exe")
        forged.write_bytes(data)
        self.assertNotEqual(self.verify(forged).returncode, 0)
        signature = self.describe(forged, 5)["signature"]
        self.assertIn("present, SHA-256 digest matches, but its PKCS#7 signature does not verify (OpenSSL: ",
                      signature)
        self.assertNotIn("not changed after signing", signature)
        # The stub judges by the CRC alone, which the change does not reach.
        self.assertTrue(self.outcome(forged).startswith("start 32"))


if __name__ == "__main__":
    unittest.main()
