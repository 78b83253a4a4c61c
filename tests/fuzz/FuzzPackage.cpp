// Whole package files: the input, after four bytes that describe the
// machine, is the stub's own executable on a simulated Windows, and the
// whole run must end in one of the defined outcomes: exit code 0 with no
// box after a start, or with one box whose text is a fixed text or the
// package's own; an abnormal end only for memory that cannot be had; and
// nothing left on the disk but what the outcome allows.
//
// Machine bytes: 0 the Windows version row, 1 flags (WOW64, administrator,
// missing IsWow64Process / CheckTokenMembership, failing starts, declined
// elevation, code page 932, C: a mapped drive), 2 the arguments, 3 the temp
// folder, where the stub lies and the progress window.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <zlib.h>

#include "FuzzSupport.h"
#include "ReferenceLzma.h"
#include "package/StubTypes.h"

using namespace stub;
using namespace stub::fuzz;

namespace {

// Enough for every package the seeds hold; larger requests, which only
// damaged sizes make, end the run as exhausted memory at once instead of
// filling gigabytes.
constexpr u32 kHeapLimit = 16u << 20;

struct VersionRow {
    u32 major, minor, platform;
    u16 servicePack;
    const char* releaseId;  // null: no "ReleaseId" value
    std::vector<std::string> names;  // every name a refusal may put in
    bool queryFails = false;
};

const std::string kLongRelease(70, '1');  // too long for the 64-byte buffer

const std::vector<VersionRow>& Rows() {
    static const std::vector<VersionRow> rows = {
        {4, 0, 1, 0, nullptr, {"Windows 95"}},
        {4, 10, 1, 0, nullptr, {"Windows 98"}},
        {4, 90, 1, 0, nullptr, {"Windows ME"}},
        {4, 0, 2, 6, nullptr, {"Windows NT 4"}},
        {5, 0, 2, 0, nullptr, {"Windows 2000", "Windows 2000 (no Service Pack)"}},
        {5, 0, 2, 3, nullptr, {"Windows 2000", "Windows 2000 Service Pack 3"}},
        {5, 0, 2, 4, nullptr, {"Windows 2000"}},
        {5, 1, 2, 3, nullptr, {"Windows XP"}},
        {5, 2, 2, 2, nullptr, {"Windows XP"}},
        {6, 0, 2, 2, nullptr, {"Windows Vista"}},
        {6, 1, 2, 1, nullptr, {"Windows 7"}},
        {6, 2, 2, 0, nullptr, {"Windows 8"}},
        {6, 3, 2, 0, nullptr, {"Windows 8.1"}},
        {6, 4, 2, 0, nullptr, {"Windows 6.4"}},
        {10, 0, 2, 0, nullptr, {"Windows 10"}},
        {10, 0, 2, 0, "1809", {"Windows 10", "Windows 10 1809 (October 2018 Update)"}},
        {10, 0, 2, 0, "1507", {"Windows 10", "Windows 10 1507 (Original Release)"}},
        {10, 0, 2, 0, "1909", {"Windows 10", "Windows 10 1909"}},
        {10, 0, 2, 0, "2009abc", {"Windows 10", "Windows 10 2009abc"}},
        {10, 0, 2, 0, "67043", {"Windows 10", "Windows 10 67043"}},
        {10, 0, 2, 0, "", {"Windows 10", "Windows 10 "}},
        {10, 0, 2, 0, kLongRelease.c_str(), {"Windows 10"}},
        {10, 1, 2, 0, nullptr, {"Windows 10.1"}},
        {11, 0, 2, 0, nullptr, {"Windows 11.0"}},
        {3, 51, 2, 0, nullptr, {"Windows 03.c"}},
        {10, 0, 2, 0, nullptr, {}, true},
    };
    return rows;
}

const char* const kArguments[] = {
    "",
    "/32",
    "/s",
    "/silent",
    "/S /32",
    "/temp",
    "/temp C:\\Other",
    "/temp C:\\Missing",
    "/temp \"C:\\My Folder\\\" /silent",
    "/32 /temp",
    "/TEMP C:\\Other /s",
    "x /temp C:\\Other /temp",
};

const char* const kTempPaths[] = {"C:\\Temp\\", "", "C:\\NoSuch\\", "C:\\Temp"};

std::map<std::string, Bytes> Snapshot(sim::SimWindows& m) {
    std::map<std::string, Bytes> files;
    for (const std::string& path : m.ListFiles()) files[path] = m.FindFile(path)->data;
    return files;
}

// Can a request above the heap limit have been made? Only a size field of
// the package can ask for that much.
bool LargeRequestPossible(const FileRecords& r) {
    const u64 threshold = kHeapLimit - (1u << 20);
    u32 dictionary = u32(r.lzma[1]) | (u32(r.lzma[2]) << 8) | (u32(r.lzma[3]) << 16) |
                     (u32(r.lzma[4]) << 24);
    for (u32 size : {r.crcLength, r.installer32.packedSize, r.installer32.unpackedSize,
                     r.installer64.packedSize, r.installer64.unpackedSize, dictionary})
        if (size < 0x80000000u && size >= threshold) return true;
    return false;
}

// Stages 2 to 5 depend on the file alone: the locator read, the length
// test, the CRC test and the header read.
enum class Early { Passes, Damaged, Truncated, OutOfMemory };

Early EarlyOutcome(const Bytes& file, const FileRecords& r) {
    const u64 length = file.size();
    if (length < PackageFlagsOffset + 1 || r.headerOffset == 0) return Early::Damaged;  // the locator and the flags after it
    if (r.detachedSize != 0 ? r.detachedSize > length : r.expectedFileSize > i64(length))
        return Early::Truncated;
    if (r.crcLength >= 0x80000000u) return Early::Damaged;
    if (r.crcLength > kHeapLimit) return Early::OutOfMemory;
    u32 crc = 0;
    if (r.crcLength != 0) {
        if (r.headerOffset >= 0x80000000u || u64(r.headerOffset) + r.crcLength > length)
            return Early::Damaged;
        crc = u32(crc32(0, file.data() + r.headerOffset, r.crcLength));
    }
    if (crc != r.expectedCrc) return Early::Damaged;
    if (r.headerOffset >= 0x80000000u || !r.headerReadable) return Early::Damaged;
    return Early::Passes;
}

// Does some installer of the package decode, by the contract, to image? The
// window is that of the stub's decoder: the dictionary size rounded up to a
// multiple of 16, and at least 4096 bytes (tests/fuzz/findings/README.md).
bool DecodesTo(const Bytes& file, const FileRecords& r, const Bytes& image) {
    unsigned b0 = r.lzma[0];
    if (b0 > 224) return false;
    u32 dictionary = u32(r.lzma[1]) | (u32(r.lzma[2]) << 8) | (u32(r.lzma[3]) << 16) |
                     (u32(r.lzma[4]) << 24);
    for (const FileRecords::Variant& v : {r.installer32, r.installer64}) {
        if (v.unpackedSize != image.size()) continue;
        if (v.unpackedSize == 0) return true;
        if (v.dataOffset >= 0x80000000u || u64(v.dataOffset) + v.packedSize > file.size()) continue;
        ReferenceResult ref = ReferenceDecode(b0 % 9, (b0 / 9) % 5, b0 / 45,
                                              dictionary < 4096 ? 4096 : (dictionary + 15) & ~15u,
                                              file.data() + v.dataOffset, v.packedSize,
                                              v.unpackedSize);
        if (ref.output == image) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const VersionRow& row = Rows()[data[0] % Rows().size()];
    const u8 flags = data[1];
    const char* arguments = kArguments[data[2] % (sizeof kArguments / sizeof *kArguments)];
    const u8 place = data[3];
    Bytes file(data + 4, data + size);

    sim::SimWindows m;
    m.logCalls = false;
    m.heapLimit = kHeapLimit;
    if (row.queryFails) {
        m.versionQuerySucceeds = false;
    } else {
        m.SetVersion(row.major, row.minor, row.platform, row.servicePack);
        if (row.releaseId) m.SetReleaseId(row.releaseId);
    }
    m.isWow64 = flags & 1;
    m.isAdministrator = flags & 2;
    m.hasIsWow64Process = !(flags & 4);
    m.hasCheckTokenMembership = !(flags & 8);
    m.processStartsSucceed = !(flags & 16);
    m.userAcceptsElevation = !(flags & 32);
    m.codePage = flags & 64 ? 932 : 1252;
    if (flags & 128) m.mappedDrives['C'] = "\\\\server\\share";
    m.tempPath = kTempPaths[place & 3];
    m.mprAvailable = !(place & 16);
    m.AddDirectory("C:\\Other");
    m.AddDirectory("C:\\My Folder");
    if (place & 4) m.AddFile("C:\\Temp\\setup.exe", {'M', 'Z'});
    m.modulePath = place & 8 ? "\\\\server\\share\\dl\\setup.exe" : "C:\\Downloads\\setup.exe";
    m.AddFile(m.modulePath, file);
    m.commandLine = "\"" + m.modulePath + "\" " + arguments;
    // The progress window: every run long enough for it, its texts from the
    // image's resources (the input's own, where it has a resource section)
    // or from the input's last bytes.
    if (place & 32) {
        m.canCreateThreads = true;
        m.crcBytesPerMs = m.packedBytesPerMs = m.unpackedBytesPerMs = 1;
        if (place & 64) m.progressResource = Bytes(file.end() - std::min<size_t>(file.size(), 262), file.end());
    }

    const std::map<std::string, Bytes> before = Snapshot(m);
    const FileRecords records = ReadRecords(file);
    sim::RunResult run = sim::RunSimulated(m, {});

    const Early early = EarlyOutcome(file, records);
    if (run.returned) Finding("the run returned instead of ending the process");
    if (!run.exited) Finding("the run neither exited nor returned");
    if (m.boxes.size() > 1) Finding("%zu message boxes", m.boxes.size());
    if (!m.boxes.empty() && m.boxes[0].windowsShown) Finding("the progress window was there beside the box");
    if (m.RunningThreads()) Finding("a thread of the stub's outlived its process");

    std::map<std::string, Bytes> after = Snapshot(m);
    for (const auto& [path, bytes] : before) {
        auto it = after.find(path);
        if (it == after.end()) Finding("%s was deleted", path.c_str());
        if (it->second != bytes) Finding("%s was changed", path.c_str());
        after.erase(it);
    }
    // What is left in `after` is new on the disk.

    if (early == Early::OutOfMemory && !run.abnormal)
        Finding("a CRC block above the heap limit did not exhaust memory");
    if (early == Early::Damaged || early == Early::Truncated) {
        int want = early == Early::Damaged ? kDamaged : kTruncated;
        if (m.boxes.size() != 1 || FixedTextIndex(m.boxes[0].text) != want)
            Finding("the locator, length, CRC or header test did not end with the %s box",
                    want == kDamaged ? "damaged" : "truncated");
    }
    if (!m.boxes.empty() && FixedTextIndex(m.boxes[0].text) == kTruncated && early != Early::Truncated)
        Finding("the truncated box for a file long enough");

    if (run.abnormal) {
        if (run.exitCode != StatusNoMemory) Finding("abnormal end with code 0x%X", run.exitCode);
        if (!m.boxes.empty()) Finding("abnormal end after a box");
        if (!LargeRequestPossible(records))
            Finding("abnormal end, but no size field asks for more than the heap limit");
        if (!after.empty() || !m.starts.empty()) Finding("abnormal end after the temporary copy");
        return 0;
    }
    // A run that shows a box ends with a code of its own, never 0, unless the
    // package's flags after the locator keep every run at 0; a run that
    // starts the installer ends with its code (0 here).
    const bool keptAtZero = file.size() > PackageFlagsOffset && (file[PackageFlagsOffset] & PackageFlagExitCodeZero);
    if (m.boxes.empty() || keptAtZero ? run.exitCode != 0 : run.exitCode == 0)
        Finding("exit code %u %s a box", run.exitCode, m.boxes.empty() ? "without" : "after");

    if (m.boxes.empty()) {
        // A successful run: one start, the copy deleted unless detached.
        if (m.starts.size() != 1) Finding("success with %zu starts", m.starts.size());
        const sim::ProcessStart& start = m.starts[0];
        if (start.image.size() != records.installer32.unpackedSize &&
            start.image.size() != records.installer64.unpackedSize)
            Finding("the started program has %zu bytes, no installer's unpacked size",
                    start.image.size());
        if (!DecodesTo(file, records, start.image))
            Finding("the started program is not what the installer decodes to");
        bool detached = records.detachedSize != 0;
        if (detached) {
            if (after.size() != 1 || after.begin()->first != start.imagePath)
                Finding("detached: %zu new files, not the started copy alone", after.size());
        } else {
            if (!after.empty()) Finding("the temporary copy %s stayed", after.begin()->first.c_str());
            if (!start.waitedFor) Finding("the installer was not waited for");
            if (m.liveHeapBlocks() != 0) Finding("%u heap blocks lost", m.liveHeapBlocks());
            if (m.openHandles() != 0) Finding("%u handles left open", m.openHandles());
        }
        return 0;
    }

    const sim::MessageBoxRecord& box = m.boxes[0];
    if (box.caption != m.modulePath) Finding("box caption \"%s\"", box.caption.c_str());
    if (box.style != MbIconErrorOk) Finding("box style 0x%X", box.style);
    if (!m.starts.empty()) Finding("a box after a start");
    int fixed = FixedTextIndex(box.text);
    if (fixed == kLaunchFailed) {
        if (after.size() != 1) Finding("launch failed with %zu new files", after.size());
        return 0;
    }
    if (!after.empty()) Finding("%s left after a box", after.begin()->first.c_str());
    if (fixed >= 0) return 0;

    // Not a fixed text: it must be one of the package's two messages.
    std::string expected;
    if (PackageMessageText(file, records.bitnessMessage, "", m.ProcessCodePage(), expected) &&
        expected == box.text)
        return 0;
    for (const std::string& name : row.names)
        if (PackageMessageText(file, records.windowsMessage, name, m.ProcessCodePage(), expected) &&
            expected == box.text)
            return 0;
    Finding("box text is neither fixed nor the package's: \"%.200s\"", box.text.c_str());
}
