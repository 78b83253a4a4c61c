#!/usr/bin/env python3
"""stubsim checked against the real stub: packages made from a seed (good
ones, and ones with one defect each; some with messages of their own), each
run by Stub32.exe under Wine from a folder in or outside the code page on a
machine that Wine can pose as, and by stubsim --json on the same machine.
The two outcomes must agree: the box (caption and text), or the installer
started (which one, with which command line), or an abnormal end.

Wine's user is always an administrator: a run as a standard user takes the
test build Stub32-admin-double.exe, whose administrator answer is set from
outside; everything else in it is the product's code.

    python3 differential.py N SEED      (scripts/differential.sh N SEED)

prints one line per package and every disagreement with what reproduces it.
"""

import json
import random
import subprocess
import sys
import time
from pathlib import Path

from harness.build import (HarnessError, built_exe, describe_package, make_package, marked_copy,
                           stubsim_exe)
from harness.host import shared
from harness.prefixes import DOWNLOADS
from harness.records import read_probe, wait_until, without_own_folder
from harness.winelog import shell_verbs

# The folders the stub runs from: in every code page, in Cyrillic, and in
# Japanese whose Shift-JIS form holds 0x5C trail bytes (表 and ソ). Outside
# the machine's code page, a Windows before 10 1903 gives the stub a path it
# cannot open.
STUB_FOLDERS = [DOWNLOADS, DOWNLOADS, DOWNLOADS, "C:\\Загрузки", "C:\\ダウンロード\\表ソ"]
FIXTURES = Path(__file__).resolve().parent / "differential" / "fixtures.json"
TEMP_DIR = "C:\\tempdir"

# Wine's version names and stubsim's for the same Windows; Windows 2000 only
# in a 32-bit prefix, since before XP stubsim's machine has no IsWow64Process.
VERSIONS = [("winxp", "winxp"), ("vista", "vista"), ("win7", "win7"), ("win8", "win8"),
            ("win81", "win81"), ("win10", "win10"), ("win10", "win10"), ("win2k", "win2000")]
RELEASES = [None, "1507", "1809", "1903", "2004", "21H2", "abc", "1" * 70]
ARGUMENTS = ["/s", "/S", "/silent", "/32", "x", "a b", "/temp", TEMP_DIR, "/temp",
             "C:\\missing"]
WINDOWS = "win95 win98 winme nt4 win2000 winxp vista win7 win8 win81 win10 later".split()
# Messages of the package's own: in the code page of 1252, fitted to it by
# Windows' best fit, outside it, and beyond the Basic Multilingual Plane.
MESSAGES = ["Needs a newer Windows than %USER%.", "Café, déjà vu: 50 € — ™ %user%",
            "Łódź, Ā, ő, ≤ and ＡＢＣ", "Установка не работает на %USER%.",
            "このセットアップは動作しません", "🙂 and 𝄞"]

# Marked copies of the probe: bytes after the last section tell the two
# installers apart (the probe records its file's length) and leave room for
# a size a little short of the whole.
SLACK32, SLACK64 = b"32" * 64, b"64" * 96


def boundary_defects(fields):
    """(stubpack options, description) of one-field defects at boundaries."""
    n = fields["fileLength"]
    packed = fields["installer32.packedSize"]
    unpacked = fields["installer32.unpackedSize"]
    sets = {
        "headerOffset": [0, 1, n - 1, n, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF],
        "crcLength": [0, 1, fields["crcLength"] - 1, fields["crcLength"] + 1, 0x7FFFFFFF,
                      0x80000000, 0xFFFFFFFF],
        "expectedFileSize": [0, n - 1, n + 1, 1 << 32, (1 << 63)],
        "detachedSize": [1, n, n + 1, 0xFFFFFFFF],
        "installer32.unpackedSize": [unpacked - 1, unpacked + 1, 0x80000000, 0xFFFFFFFF],
        "installer32.packedSize": [0, 1, packed - 1, packed + 1, 0xFFFFFFFF],
        "installer32.dataOffset": [0, n, 0x80000000],
        "lzma0": [224, 225, 255],
        "lzma4": [0, 0xFF],
        "bitnessMessage.textOffset": [0, n, 0x80000000],
        "bitnessMessage.textLength": [0, 65535],
        "windowsMessage.textOffset": [n - 1, 0x80000000],
        "windowsMessage.textLength": [0, 65535],
        "elevationMode": [1, 2, 255],
        "win10MinRelease": [0, 1809, 65535],
        "win10MaxRelease": [0, 1903, 65535],
    }
    out = []
    for field, values in sets.items():
        for v in values:
            out.append((["--set", f"{field}={v}"], f"{field}={v}"))
            if field in ("headerOffset", "crcLength", "supportedWindows"):
                out.append((["--set-after-crc", f"{field}={v}"], f"{field}={v} after the CRC"))
    return out


def without_code_page(stub):
    """The stub with its manifest's activeCodePage element renamed, in place
    and at the same length: an element that no Windows and no Wine knows."""
    name, other = b"activeCodePage", b"unusedCodePage"
    if stub.count(name) != 2:
        raise HarnessError("the stub's manifest does not hold one activeCodePage")
    return stub.replace(name, other)


def make_case(rng, index, fields):
    """A package (stubpack options, in the case) and a machine, from rng."""
    case = {"index": index, "options": [], "defect": "none"}
    case["with64"] = rng.random() < 0.4
    case["with32"] = not case["with64"] or rng.random() < 0.7
    if case["with32"] and not case["with64"] and rng.random() < 0.15:
        case["options"].append("--no64-allowed")
    if rng.random() < 0.4:
        chosen = [w for w in WINDOWS if rng.random() < 0.6]
        # No Windows at all is a defect stubpack makes only when told to.
        case["options"] += ["--windows", ",".join(chosen)] if chosen else ["--set", "supportedWindows=0"]
    if rng.random() < 0.3:
        low, high = sorted(rng.choice([0, 1507, 1809, 1903, 2004, 65535]) for _ in range(2))
        case["options"] += ["--win10-range", f"{low}-{high}"]
    case["options"] += ["--elevation", str(rng.choice([0, 0, 1, 2, 3, 255]))]
    for option in ("--bitness-message", "--windows-message"):
        if rng.random() < 0.4:
            case["options"] += [option, rng.choice(MESSAGES)]
    if rng.random() < 0.2:
        case["options"].append("--end-marker")
    roll = rng.random()
    if roll < 0.35:
        options, what = rng.choice(boundary_defects(fields))
        case["options"] += options
        case["defect"] = what
    elif roll < 0.45:
        # A bit of the locator or of the package, never of the stub's code.
        spans = [(128, 152), (fields["headerOffset"], fields["fileLength"])]
        low, high = rng.choice(spans)
        at = rng.randrange(low, high)
        case["options"] += ["--flip-bit", f"{at}:{rng.randrange(8)}"]
        case["defect"] = f"bit flipped at {at}"
    elif roll < 0.55:
        at = rng.randrange(fields["headerOffset"], fields["fileLength"])
        case["options"] += ["--truncate", str(at)]
        case["defect"] = f"cut at {at}"
    elif roll < 0.6:
        extra = rng.choice([1, 17, 1000])
        case["options"] += ["--append-garbage", str(extra)]
        case["defect"] = f"{extra} bytes after the packed data"
    wine_version, sim_version = rng.choice(VERSIONS)
    case["kind"] = "win32" if wine_version == "win2k" else rng.choice(["win32", "win64"])
    case["wine_version"], case["sim_version"] = wine_version, sim_version
    case["release"] = rng.choice(RELEASES) if wine_version == "win10" else None
    case["administrator"] = rng.random() < 0.5
    case["arguments"] = [rng.choice(ARGUMENTS) for _ in range(rng.choice([0, 0, 1, 2, 3, 4]))]
    case["folder"] = rng.choice(STUB_FOLDERS)
    return case


def stub_folder(case):
    # Kept cases from before the folder was drawn ran from the downloads.
    return case.get("folder", DOWNLOADS)


def stub_path(case):
    return stub_folder(case) + "\\setup.exe"


class Runner:
    """Builds each case's package and runs it on both sides."""

    def __init__(self, work):
        self.work = Path(work)
        self.work.mkdir(parents=True, exist_ok=True)
        probe = built_exe("probe.exe", "PROBE_EXE")
        self.installer32 = marked_copy(probe, SLACK32, self.work / "installer32.exe")
        self.installer64 = marked_copy(probe, SLACK64, self.work / "installer64.exe")
        built = {True: built_exe("Stub32.exe", "STUB32_EXE"),
                 False: built_exe("Stub32-admin-double.exe", "STUB32_ADMIN_DOUBLE_EXE")}
        # (administrator, the manifest's code page honoured): see stub_of.
        self.stubs = {}
        for administrator, path in built.items():
            self.stubs[administrator, True] = path
            self.stubs[administrator, False] = self.work / f"legacy-code-page-{path.name}"
            self.stubs[administrator, False].write_bytes(without_code_page(path.read_bytes()))
        good = make_package(self.work / "reference.exe", installer32=self.installer32)
        self.fields = describe_package(good)

    def package(self, case):
        path = self.work / f"case-{case['index']}.exe"
        # The test build and a 32-bit program in the 64-bit slot, on purpose:
        # the case is about what the stub does, not about what stubpack takes.
        make_package(path, *case["options"], "--test-build-stub", "--unchecked-installers",
                     stub=self.stub_of(case),
                     installer32=self.installer32 if case["with32"] else None,
                     installer64=self.installer64 if case["with64"] else None)
        return path

    def stub_of(self, case):
        """Windows before 10 1903 ignores the manifest's activeCodePage, and
        Wine 8 gives the stub its UTF-8 on every Windows it poses as (win10 is
        1903 there). So a case posing an older Windows runs a stub whose
        element neither knows, and the stub under Wine speaks the posed
        Windows' own code page. stubsim reads the same manifest and does not
        honour it on those versions either way."""
        return self.stubs[case["administrator"], case["wine_version"] == "win10"]

    def simulated(self, case, package, temp):
        cmd = [str(stubsim_exe()), str(package), "--json", "--starts-need-programs",
               "--windows", case["sim_version"], "--stub-path", stub_path(case), "--temp", temp,
               "--folder", DOWNLOADS, "--folder", TEMP_DIR,
               "--wow64" if case["kind"] == "win64" else "--no-wow64",
               "--admin" if case["administrator"] else "--standard-user"]
        cmd += ["--release-id", case["release"]] if case["release"] else ["--no-release-id"]
        cmd += ["--", *case["arguments"]]
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        # 4: the file carries no package (its locator is zero), a box as well.
        if out.returncode not in (0, 3, 4):
            return ("stubsim failed", out.returncode, out.stderr.decode(errors="replace")[-300:])
        r = json.loads(out.stdout)
        if r["abnormalEnd"]:
            return ("abnormal end",)
        if r["box"]:
            # wine passes on the exit code's low 8 bits.
            return ("box", r["box"]["caption"], r["box"]["text"], r["exitCode"] & 0xFF)
        s = r["start"]
        # The copy's own folder is drawn at random: its name is no outcome.
        if s["api"] == "CreateProcessA":
            return ("start", r["variant"], None, without_own_folder(s["commandLine"]))
        return ("start", r["variant"], s["verb"],
                without_own_folder(f'"{s["file"]}" {s["parameters"]}'))

    def real(self, case, package, prefix):
        """The outcome under Wine; the prefix is put back as it was."""
        stub = stub_path(case)
        before = {f: prefix.listing(f)
                  for f in {prefix.temp_windows, DOWNLOADS, TEMP_DIR, stub_folder(case)}}
        prefix.reg_import({"HKCU\\Software\\Wine": {"Version": case["wine_version"]},
                           "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion":
                               {"ReleaseId": case["release"]}})
        prefix.place(package, stub)
        record = prefix.probe_record(f"case-{case['index']}")
        env = prefix.probe_env(record, STUB_TEST_ADMINISTRATOR="1" if case["administrator"] else "0")
        try:
            result = prefix.run(stub, case["arguments"], cwd="C:\\", env=env, timeout=60,
                                debug="+exec")
            if result.crashes:
                return ("crash", [c.program for c in result.crashes])
            if result.timed_out:
                return ("timed out",)
            if result.boxes:
                b = result.boxes
                return (("box", b[0].caption, b[0].text, result.exit_code) if len(b) == 1
                        else ("boxes", b))
            if result.exit_code != 0:
                return ("abnormal end",) if result.exit_code else ("exit", result.exit_code)
            records = wait_until(lambda: [r for r in read_probe(record) if "ended" in r],
                                 timeout=20) or read_probe(record)
            if len(records) != 1:
                return ("no single start", records)
            size = int(records[0].get("module_size", "0") or 0)
            variant = {len(self.installer32.read_bytes()): 32,
                       len(self.installer64.read_bytes()): 64}.get(size, size)
            verbs = shell_verbs(result.stderr)
            # The wide form: the installer's own ANSI form has its machine's
            # code page, not the stub's.
            return ("start", variant, verbs[0] if verbs else None,
                    without_own_folder(records[0]["command_line_w"]))
        finally:
            for folder, listing in before.items():
                prefix.remove_new(folder, listing)
            record.unlink(missing_ok=True)

    def temp_of(self, prefix):
        return prefix.temp_windows.rstrip("\\") + "\\"


def fixtures():
    """The cases kept from earlier disagreements, each named for its fault."""
    return json.loads(FIXTURES.read_text()) if FIXTURES.exists() else []


def run_share(count, seed, slot, workers, report=print):
    """Runs this process's share of the cases (every workers-th from slot,
    the kept ones included), on its own display; returns its disagreements."""
    rng = random.Random(seed)
    host = shared()
    host.prepare()
    runner = Runner(host.runs_dir / f"differential-{seed}-{slot}")
    cases = [make_case(rng, i, runner.fields) for i in range(count)] + fixtures()
    cases = cases[slot::workers]
    prefixes = {}
    found = []
    try:
        for case in cases:
            if case["kind"] not in prefixes:
                prefix = prefixes[case["kind"]] = host.new_prefix(case["kind"])
                prefix.to_linux("C:\\").joinpath(TEMP_DIR[3:]).mkdir(exist_ok=True)
            prefix = prefixes[case["kind"]]
            package = runner.package(case)
            expected = runner.simulated(case, package, runner.temp_of(prefix))
            got = runner.real(case, package, prefix)
            same = expected == got
            report(f"{'same' if same else 'DIFFERENT'} #{case['index']} {case['kind']} "
                   f"{case['wine_version']} admin={case['administrator']} "
                   f"args={case['arguments']} defect={case['defect']}: {got[0]}")
            if not same:
                found.append({"case": case, "stubsim": expected, "wine": got})
    finally:
        for p in prefixes.values():
            p.close()
    return found


def run(count, seed, workers=4, report=print):
    """Runs count cases from seed in workers processes side by side, each
    with its own display (boxes of two prefixes on one display would fight
    for the focus); returns the disagreements."""
    started = time.monotonic()
    procs = [subprocess.Popen([sys.executable, __file__, "--share", str(slot), str(workers),
                               str(count), str(seed)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
             for slot in range(workers)]
    disagreements = []
    failures = []
    for proc in procs:
        out, _ = proc.communicate()
        for line in out.splitlines():
            if line.startswith("{"):
                disagreements.append(json.loads(line))
            elif line.startswith(("same ", "DIFFERENT ")):
                report(line)
        if proc.returncode not in (0, 1):
            failures.append(out[-2000:])
    if failures:
        raise HarnessError("a share of the differential runs failed:\n" + failures[0])
    report(f"{count} packages from seed {seed} and {len(fixtures())} kept ones "
           f"in {time.monotonic() - started:.0f} s, "
           f"{workers} at a time: {len(disagreements)} disagreements")
    return disagreements


if __name__ == "__main__":
    if sys.argv[1:2] == ["--share"]:
        slot, workers, n, s = map(int, sys.argv[2:6])
        found = run_share(n, s, slot, workers, report=lambda line: print(line, flush=True))
        for d in found:
            print(json.dumps(d, default=str), flush=True)
        sys.exit(1 if found else 0)
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    s = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    found = run(n, s, report=lambda line: print(line, flush=True))
    for d in found:
        print(json.dumps(d, default=str))
    sys.exit(1 if found else 0)
