#include "Fixture.h"

#include <algorithm>

#include <lzma.h>
#include <zlib.h>

#include <stdexcept>


namespace stub::test {

Bytes PackLzma(const Bytes& data, const LzmaSettings& s) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.lc = s.lc;
    options.lp = s.lp;
    options.pb = s.pb;
    // Raises only the encoder's dictionary to liblzma's minimum of 4096; BuildPackage still writes
    // the requested size into the header.
    options.dict_size = s.dictionarySize < 4096 ? 4096 : s.dictionarySize;
    // The raw LZMA1 encoder writes an end marker; LZMA1EXT with a known size
    // leaves it out.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (!s.endMarker) {
        filters[0].id = LZMA_FILTER_LZMA1EXT;
        options.ext_flags = 0;
        options.ext_size_low = u32(data.size());
        options.ext_size_high = u32(u64(data.size()) >> 32);
    }
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&strm, filters) != LZMA_OK) throw std::runtime_error("lzma encoder");
    // The encoder gets a single call with LZMA_FINISH, so the whole output must fit here. If it
    // does not, the result is not LZMA_STREAM_END and the function throws.
    Bytes out(data.size() + data.size() / 2 + 1024);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    if (ret != LZMA_STREAM_END) throw std::runtime_error("lzma encode");
    out.resize(out.size() - strm.avail_out);
    lzma_end(&strm);
    return out;
}

Bytes AsProgram(Bytes b, u16 machine) {
    // What Windows looks at before it starts a program: "MZ", the PE header's
    // offset at 0x3C, "PE\0\0" and the machine.
    if (b.size() < 0x58) b.resize(0x58);
    std::fill(b.begin(), b.begin() + 0x58, 0);
    b[0] = 'M', b[1] = 'Z', b[0x3C] = 0x40, b[0x40] = 'P', b[0x41] = 'E';
    // Low byte first: 0x8664 is stored as 64 86.
    b[0x44] = u8(machine), b[0x45] = u8(machine >> 8);
    return b;
}

Bytes SampleInstaller(u32 size, u32 seed, u16 machine) {
    Bytes b = AsProgram({}, machine);
    // A size below 88 cuts the headers short, so that the result has exactly the requested length.
    if (b.size() > size) b.resize(size);
    b.reserve(size);
    u32 x = seed * 2654435761u + 1;
    const char* words[] = {"MZ", "kernel32.dll", "Install", "\x90\x90\x90", "setup ", "\0\0\0\0"};
    while (b.size() < size) {
        x = x * 1103515245u + 12345u;
        if ((x >> 16) % 3 == 0) {
            b.push_back(u8(x >> 24));
        } else {
            const char* w = words[(x >> 20) % 6];
            // Entry 5 is four zero bytes, whose string length would be 0, so its length is given
            // by hand.
            u32 n = (x >> 20) % 6 == 5 ? 4 : u32(std::char_traits<char>::length(w));
            for (u32 i = 0; i < n && b.size() < size; ++i) b.push_back(u8(w[i]));
        }
    }
    return b;
}

std::u16string Utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

static void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

static void AppendText(Bytes& b, const std::u16string& text) {
    for (char16_t c : text) {
        b.push_back(u8(c));
        b.push_back(u8(c >> 8));
    }
}

// The order matters: the CRC is taken over the header as just written, and the locator that
// carries the CRC follows. Without recomputeCrc the old CRC stays, so a changed header no longer
// matches it.
void Package::Store(bool recomputeCrc) {
    SerializePackageHeader(header, bytes.data() + locator.headerOffset);
    if (recomputeCrc)
        locator.expectedCrc = u32(crc32(0, bytes.data() + locator.headerOffset, locator.crcLength));
    SerializePackageLocator(locator, bytes.data() + PackageLocatorOffset);
}

Package BuildPackage(const PackageSpec& spec) {
    Package p;
    p.bytes.assign(spec.stubSize, 0);
    p.bytes[0] = 'M';
    p.bytes[1] = 'Z';
    PackageHeader& h = p.header;
    // The standard LZMA properties byte: the defaults lc 3, lp 0, pb 2 give (2 * 5 + 0) * 9 + 3 =
    // 93.
    h.lzmaProperties[0] = u8((spec.lzma.pb * 5 + spec.lzma.lp) * 9 + spec.lzma.lc);
    StoreU32(h.lzmaProperties + 1, spec.lzma.dictionarySize);
    h.supportedWindows = spec.supportedWindows;
    h.win10MinRelease = spec.win10MinRelease;
    h.win10MaxRelease = spec.win10MaxRelease;
    h.elevationMode = spec.elevationMode;
    // Reserves the header's space, which Store() fills at the end. Data offsets count from the
    // start of the file, so this must come before anything is appended.
    p.bytes.resize(spec.stubSize + PackageHeaderSize, 0);
    auto addInstaller = [&](const Bytes& installer, InstallerVariant& v) {
        Bytes packed = PackLzma(installer, spec.lzma);
        v.dataOffset = u32(p.bytes.size());
        v.packedSize = u32(packed.size());
        v.unpackedSize = u32(installer.size());
        Append(p.bytes, packed);
    };
    if (spec.with32) addInstaller(spec.installer32, h.installer32);
    if (spec.with64) addInstaller(spec.installer64, h.installer64);
    // Comes after addInstaller, so it replaces the offset even when a 64-bit installer was packed.
    if (spec.no64Allowed) h.installer64.dataOffset = No64BitAllowed;
    // The offset is read before the text is appended; the length counts UTF-16 units, not bytes.
    h.bitnessMessage = {u32(p.bytes.size()), u16(spec.bitnessMessage.size())};
    AppendText(p.bytes, spec.bitnessMessage);
    h.windowsMessage = {u32(p.bytes.size()), u16(spec.windowsMessage.size())};
    AppendText(p.bytes, spec.windowsMessage);
    p.locator.headerOffset = spec.stubSize;
    // The CRC range runs from the header to the end of the file and leaves out the stub.
    p.locator.crcLength = u32(p.bytes.size()) - spec.stubSize;
    p.locator.expectedFileSize = i64(p.bytes.size());
    p.locator.detachedSize = spec.detached ? u32(p.bytes.size()) : 0;
    p.Store();
    return p;
}

void PlacePackage(sim::SimWindows& m, const Bytes& package, const std::string& arguments) {
    m.modulePath = kStubPath;
    m.commandLine = std::string("\"") + kStubPath + "\"" + (arguments.empty() ? "" : " " + arguments);
    m.AddFile(kStubPath, package);
    m.AddDirectory("C:\\Temp");
    m.tempPath = kTempFolder;
    // Draws of nothing but zeros: the copy's folder is kCopyFolder.
    m.randomBytes = {0};
}

std::string CopyIn(const std::string& parent, const std::string& name) {
    return parent + kCopyFolder + "\\" + name;
}

Outcome RunStubOn(sim::SimWindows& m) {
    Outcome o;
    o.result = sim::RunSimulated(m, {});
    o.boxes = m.boxes;
    return o;
}

std::string FatalText(FatalError error) { return FatalErrorText(error); }

// The pointers refer into m.calls, so they hold only while m lives and records no further calls.
std::vector<const sim::CallRecord*> SeamCalls(const sim::SimWindows& m) {
    std::vector<const sim::CallRecord*> calls;
    for (const sim::CallRecord& c : m.calls)
        if (!c.memory) calls.push_back(&c);
    return calls;
}

std::vector<const sim::CallRecord*> SeamCalls(const sim::SimWindows& m, const std::string& call) {
    std::vector<const sim::CallRecord*> calls;
    for (const sim::CallRecord* c : SeamCalls(m))
        if (c->call == call) calls.push_back(c);
    return calls;
}

// The machine is installed before the reset, and TearDown() removes it only after its own reset,
// so any simulated call a reset makes reaches this machine.
void SimTest::SetUp() {
    sim::Install(&machine);
    ResetProcessState();
}

void SimTest::TearDown() {
    ResetProcessState();
    sim::Install(nullptr);
}

Outcome RunBoxEnding(const BoxEnding& ending, sim::SimWindows& machine) {
    PlacePackage(machine, BuildPackage(ending.spec).bytes, ending.arguments);
    // Runs after the package is placed, because an ending may change the stub's file, which must
    // exist by then.
    ending.machine(machine);
    return RunStubOn(machine);
}

std::vector<BoxEnding> BoxEndings() {
    PackageSpec only64;
    only64.with32 = false;
    only64.with64 = true;
    PackageSpec refused;
    refused.supportedWindows = 0;
    return {
        {"own file cannot be opened", {}, "", [](sim::SimWindows& m) { m.FailAt("CreateFileA", 1); }},
        {"cut short", {}, "", [](sim::SimWindows& m) {
             // One byte less than the locator's expectedFileSize is enough for this ending.
             sim::SimFile* f = m.FindFile(kStubPath);
             f->data.resize(f->data.size() - 1);
         }},
        {"temp copy cannot be made", {}, "/temp D:\\missing", [](sim::SimWindows&) {}},
        {"installer cannot be started", {}, "", [](sim::SimWindows& m) { m.processStartsSucceed = false; }},
        {"the package's bitness message", only64, "", [](sim::SimWindows&) {}},
        {"the package's Windows message, %USER% put in", refused, "", [](sim::SimWindows&) {}},
    };
}

}  // namespace stub::test
