// Raw command lines: the input, after one flag byte, is what
// GetCommandLineA returns. The stub's splitting, counting, fetching, switch
// searches and installer parameters are compared with a plain splitter
// written from the rules (separators 1 to 32 stepped by CharNextA, empty
// quote pairs skipped, quotes toggling a quoted stretch and dropped, no
// escapes), and checked for what the installer's command line relies on.
//
// Flag byte: bit 0 code page 932, bit 1 C: a mapped drive, bit 2 the stub
// on a universal path, bit 3 GetModuleFileNameA failing, bit 4 Windows 10
// 1903, where the stub's code page is UTF-8 (Windows 7 otherwise).
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/StubCore.h"
#include "launch/InstallerParameters.h"
#include "sim/SimCodePages.h"

using namespace stub;
using namespace stub::fuzz;

namespace {

struct Splitter {
    const std::string& line;
    u32 codePage;
    size_t p = 0;

    u8 At(size_t i) const { return i < line.size() ? u8(line[i]) : 0; }
    size_t Next(size_t i) const {
        if (At(i) == 0) return i;
        return sim::codepages::IsLeadByte(codePage, At(i)) && At(i + 1) != 0 ? i + 2 : i + 1;
    }

    std::string Argument() {
        for (;;) {
            u8 c = At(p);
            if (c >= 1 && c <= 32)
                p = Next(p);
            else if (c == '"' && At(p + 1) == '"')
                p += 2;
            else
                break;
        }
        std::string argument;
        bool quoted = false;
        while (At(p)) {
            u8 c = At(p);
            if (!quoted && c <= 32) break;
            size_t next = Next(p);
            if (c == '"')
                quoted = !quoted;
            else
                argument.append(line, p, next - p);
            p = next;
        }
        return argument;
    }
};

bool SameText(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'a' && a[i] <= 'z' ? char(a[i] - 32) : a[i];
        char y = b[i] >= 'a' && b[i] <= 'z' ? char(b[i] - 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

std::string Text(const AnsiString& s) { return std::string(s.CStr(), s.Length()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const u8 flags = data[0];
    // GetCommandLineA gives a NUL-terminated text: the input up to its first NUL.
    std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
    line.resize(std::strlen(line.c_str()));

    sim::SimWindows m;
    m.logCalls = false;
    m.codePage = flags & 1 ? 932 : 1252;
    if (!(flags & 16)) m.SetVersion(6, 1);
    if (flags & 2) m.mappedDrives['C'] = "\\\\server\\share";
    m.modulePath = flags & 4 ? "\\\\server\\share\\dl\\setup.exe" : "C:\\Downloads\\setup.exe";
    if (flags & 8) m.FailAt("GetModuleFileNameA", 0);
    m.commandLine = line;
    m.commandLineAsBytes = true;
    const u32 page = m.ProcessCodePage();

    // The expected arguments, the switch searches and the parameters.
    Splitter split{line, page};
    split.Argument();  // the program name
    std::vector<std::string> expected;
    for (std::string a = split.Argument(); !a.empty(); a = split.Argument()) expected.push_back(a);
    const i32 n = i32(expected.size());
    i32 last32 = 0, lastTemp = 0;
    bool silent = false;
    for (i32 i = n; i >= 1; --i) {
        if (!last32 && expected[i - 1] == "/32") last32 = i;
        if (!lastTemp && SameText(expected[i - 1], "/temp")) lastTemp = i;
        silent = silent || SameText(expected[i - 1], "/silent") || SameText(expected[i - 1], "/s");
    }
    std::string self = flags & 8 ? "" : m.modulePath;
    std::string universal = self;
    if ((flags & 2) && self.size() >= 2 && self[1] == ':' && (self[0] == 'C' || self[0] == 'c'))
        universal = "\\\\server\\share" + self.substr(2);
    std::string parameters = "\"" + universal + "\"";
    for (const std::string& a : expected)
        parameters += a.find(' ') != std::string::npos ? " \"" + a + "\"" : " " + a;

    sim::RunResult run = sim::RunSimulated(m, [&] {
        i32 count = ArgumentCount();
        if (count != n) Finding("%d arguments, expected %d", count, n);
        if (Text(ArgumentAt(0)) != self) Finding("argument 0 is not the module path");
        for (i32 i = 1; i <= n; ++i) {
            std::string a = Text(ArgumentAt(i));
            if (a != expected[i - 1])
                Finding("argument %d is \"%.100s\", expected \"%.100s\"", i, a.c_str(),
                        expected[i - 1].c_str());
            if (a.empty()) Finding("argument %d is empty", i);
            // A quote byte survives only as the second byte of a double-byte
            // character, which the splitting copies whole without looking at it.
            for (size_t k = 0; k < a.size();) {
                if (a[k] == '"') Finding("argument %d holds a double quote", i);
                size_t step = sim::codepages::IsLeadByte(page, u8(a[k])) && k + 1 < a.size()
                                  ? 2
                                  : 1;
                k += step;
            }
        }
        for (i32 i : {n + 1, n + 2, -1}) {
            if (!ArgumentAt(i).Empty()) Finding("argument %d beyond the count is not empty", i);
        }
        if (FindSwitchExact("/32") != last32) Finding("/32 found at the wrong index");
        if (FindSwitchIgnoreCase("/temp") != lastTemp) Finding("/temp found at the wrong index");
        if (HasSilentSwitch() != silent) Finding("silent switch answer differs");
        std::string built = Text(BuildInstallerParameters());
        if (built != parameters)
            Finding("parameters \"%.200s\", expected \"%.200s\"", built.c_str(), parameters.c_str());
    });
    if (!run.returned) Finding("the command-line calls ended the process");
    if (m.liveHeapBlocks() != 0) Finding("%u heap blocks lost", m.liveHeapBlocks());
    return 0;
}
