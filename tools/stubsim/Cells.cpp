// What one cell of stubsim's matrix is and costs: a whole run of the
// package on the cell's machine, and the memory such a run can hold; and
// what every system's workers share: a result on its way from a worker, and
// its landing in its cell's place.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "Internal.h"
#include "sim/SimDecodes.h"

namespace stubsim {

namespace {
constexpr std::uint64_t kMiB = 1024 * 1024;
bool g_keepCalls = false;

// The calls outside the memory calls whose result is an address of this
// process (the simulation's handles are its own numbers).
bool ReturnsAddress(const std::string& call) {
    for (const char* name : {"GetCommandLineA", "CharNextA", "MapViewOfFile", "GetProcAddress", "CallFreeSid"})
        if (call == name) return true;
    return false;
}
}  // namespace

CellResult RunCell(const Bytes& package, const Machine& machine) {
    Machine m = machine;
    // The started installer's bytes are kept only for a check that compares them.
    m.keepInstaller = g_keepCalls;
    Report report = Simulate(package, m);
    CellResult r{report.Outcome(), report.Detail(), report.noPackage, report.exitCode,
                 report.start.has_value()};
    if (g_keepCalls) r.calls = RunCalls(report);
    r.decodeKnown = true;
    for (const StageReport& stage : report.stages)
        if (stage.stage == Stage::Extract && stage.result != StageResult::NotReached) r.decoded = true;
    return r;
}

std::string RunCalls(const Report& report) {
    std::string out;
    for (std::size_t i = 0; i < report.calls.size(); ++i) {
        const stub::sim::CallRecord& call = report.calls[i];
        out += stub::sim::FormatCall(call);
        if (call.memory) out += " [memory]";
        if (i < report.callStages.size()) out += std::string(" in ") + StageName(report.callStages[i]);
        if (call.result) {
            // A block, a view or a text lies where the host put it, low down
            // in a Windows process too: so only whether it is null counts.
            const std::int64_t v = *call.result;
            if (call.memory || ReturnsAddress(call.call))
                out += v ? " = not null" : " = null";
            else
                out += " = " + std::to_string(v);
        }
        out += '\n';
    }
    const MemoryReport& m = report.memory;
    out += "memory: peak " + std::to_string(m.peakInUse) + ", reservations " +
           std::to_string(m.reservations) + ", moves " + std::to_string(m.moves) +
           (m.outOfAddressSpace ? ", out of address space at " + std::to_string(m.refused) : "") +
           "; exit " + std::to_string(report.exitCode) + (report.abnormal ? ", abnormal" : "") + "\n";
    if (report.installer) {
        // FNV-1a: enough to tell the bytes a replay gave from a decode's.
        std::uint64_t hash = 0xCBF29CE484222325u;
        for (std::uint8_t b : *report.installer) hash = (hash ^ b) * 0x100000001B3u;
        out += "installer started: " + std::to_string(report.installer->size()) + " bytes, hash " +
               std::to_string(hash) + "\n";
    }
    return out;
}

void KeepCellCalls(bool keep) { g_keepCalls = keep; }

std::uint64_t CellMemory(const Bytes& package, bool sharedInstaller) {
    Records r = ReadRecords(package);
    if (!r.hasHeader) return 16 * kMiB;
    // What the stub's run can hold at once, with each block no larger than
    // the simulated machine gives: the CRC block; the packed and unpacked
    // streams with the dictionary; the streams and the copy on the disk as
    // it is written; the copy beside the started program's bytes.
    auto capped = [](std::uint64_t v) { return std::min<std::uint64_t>(v, 0x7F000000u); };
    std::uint64_t packed = capped(std::max(r.header.installer32.packedSize,
                                           r.header.installer64.packedSize));
    std::uint64_t unpacked = capped(std::max(r.header.installer32.unpackedSize,
                                             r.header.installer64.unpackedSize));
    std::uint64_t dictionary = capped(stub::LoadU32(r.header.lzmaProperties + 1));
    std::uint64_t peak = std::max({capped(r.locator.crcLength), packed + unpacked + dictionary,
                                   packed + 2 * unpacked});
    // The unpacked stream a view of the shared decode's pages: the copy on
    // the disk is the cell's own.
    if (sharedInstaller)
        peak = std::max(capped(r.locator.crcLength), packed + dictionary + unpacked);
    return peak + 16 * kMiB;
}

unsigned WorkersFor(std::uint64_t cellMemory, std::uint64_t available, unsigned cores,
                    std::size_t cells) {
    // A quarter of what is free stays free for everything else.
    std::uint64_t fit = available / 4 * 3 / std::max<std::uint64_t>(cellMemory, 1);
    std::uint64_t workers = std::min<std::uint64_t>({fit, cores, cells});
    return unsigned(std::max<std::uint64_t>(workers, 1));
}

void PutText(std::string& out, const std::string& text) {
    std::uint32_t n = std::uint32_t(text.size());
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out += text;
}

bool TakeText(const std::string& in, std::size_t& at, std::string& text) {
    std::uint32_t n;
    if (in.size() - at < sizeof n) return false;
    std::memcpy(&n, in.data() + at, sizeof n);
    if (in.size() - at - sizeof n < n) return false;
    text.assign(in, at + sizeof n, n);
    at += sizeof n + n;
    return true;
}

// The cell's index, the flags, the exit code, the time it took, three texts.
std::string EncodeCell(std::size_t cell, const CellResult& r) {
    std::string out;
    std::uint64_t index = cell;
    out.append(reinterpret_cast<const char*>(&index), sizeof index);
    out += char((r.noPackage ? 1 : 0) | (r.started ? 2 : 0) | (r.decoded ? 4 : 0) |
                (r.firstDecode ? 8 : 0) | (r.decodeKnown ? 16 : 0));
    out.append(reinterpret_cast<const char*>(&r.exitCode), sizeof r.exitCode);
    out.append(reinterpret_cast<const char*>(&r.seconds), sizeof r.seconds);
    PutText(out, r.outcome);
    PutText(out, r.detail);
    PutText(out, r.calls);
    return out;
}

std::vector<std::size_t> CellOrder(std::size_t cells, const std::vector<bool>& done) {
    // A stride of about 0.618 of the cells, prime to their number, visits
    // every cell once and spreads each stretch over the whole matrix.
    std::size_t stride = cells * 618 / 1000 + 1;
    while (cells > 1 && std::gcd(stride, cells) != 1) ++stride;
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < cells; ++k) {
        std::size_t cell = k * stride % cells;
        if (cell >= done.size() || !done[cell]) order.push_back(cell);
    }
    return order;
}

std::uint64_t DecodeRoom(const Bytes& package) {
    Records r = ReadRecords(package);
    if (!r.hasHeader) return 0;
    const stub::InstallerVariant& a = r.header.installer32;
    const stub::InstallerVariant& b = r.header.installer64;
    auto room = [](const stub::InstallerVariant& v) {
        return stub::sim::SharedDecodes::RoomFor(std::min<std::uint64_t>(v.packedSize, 0x7F000000u),
                                                 std::min<std::uint64_t>(v.unpackedSize, 0x7F000000u));
    };
    bool same = a.dataOffset == b.dataOffset && a.packedSize == b.packedSize &&
                a.unpackedSize == b.unpackedSize;
    return room(a) + (same ? 0 : room(b));
}

void ServeTakenCells(const Bytes& package, const std::vector<Machine>& cells,
                     const std::vector<std::size_t>& order,
                     const std::function<std::size_t()>& take,
                     const std::function<bool(const std::string&)>& send) {
    bool decodedBefore = false;
    for (;;) {
        std::size_t k = take();
        if (k >= order.size() || order[k] >= cells.size()) break;
        std::size_t cell = order[k];
        try {
            double start = MonotonicSeconds();
            CellResult result = RunCell(package, cells[cell]);
            result.seconds = std::max(MonotonicSeconds() - start, 1e-9);
            // A worker's first decode costs more than its later ones: it is
            // the decode itself, or the first to map the shared one.
            result.firstDecode = result.decoded && !decodedBefore;
            decodedBefore = decodedBefore || result.decoded;
            if (!send(EncodeCell(cell, result))) break;
        } catch (...) {
            // Left to the calling process, which runs the cell again and
            // meets the same end as a serial run would.
        }
    }
}

CellLanding::CellLanding(std::size_t cells, const Progress& progress)
    : results_(cells), done_(cells, false), progress_(progress) {}

void CellLanding::TellTimeLeft(std::function<void(double)> timeLeft, unsigned workers,
                               std::function<double()> now) {
    timeLeft_ = std::move(timeLeft);
    // What a decode cost before the workers began tells what one costs them
    // until their own times do.
    double decodeSeconds = 0;
    std::size_t decodes = 0;
    for (std::size_t cell = 0; cell < results_.size(); ++cell) {
        if (done_[cell] && results_[cell].decoded && results_[cell].seconds > 0) {
            decodeSeconds += results_[cell].seconds;
            ++decodes;
        }
    }
    estimate_.emplace(CellOrder(results_.size(), done_), decodes ? decodeSeconds / double(decodes) : 0,
                      workers, std::move(now));
}

void CellLanding::TellLeft() {
    if (!timeLeft_) return;
    double left = estimate_->Left();
    if (left >= 0) timeLeft_(left);
}

void CellLanding::Land(std::size_t cell, CellResult r) {
    if (cell >= results_.size() || done_[cell]) return;
    if (estimate_) estimate_->Land(r);
    results_[cell] = std::move(r);
    done_[cell] = true;
    ++landed_;
    TellLeft();
    if (progress_) progress_(landed_, results_.size());
}

void CellLanding::Take(std::string& bytes) {
    std::size_t at = 0;
    for (;;) {
        std::size_t start = at;
        std::uint64_t index;
        CellResult r;
        if (bytes.size() - at < sizeof index + 1 + sizeof r.exitCode + sizeof r.seconds) break;
        std::memcpy(&index, bytes.data() + at, sizeof index);
        r.noPackage = (bytes[at + sizeof index] & 1) != 0;
        r.started = (bytes[at + sizeof index] & 2) != 0;
        r.decoded = (bytes[at + sizeof index] & 4) != 0;
        r.firstDecode = (bytes[at + sizeof index] & 8) != 0;
        r.decodeKnown = (bytes[at + sizeof index] & 16) != 0;
        std::memcpy(&r.exitCode, bytes.data() + at + sizeof index + 1, sizeof r.exitCode);
        std::memcpy(&r.seconds, bytes.data() + at + sizeof index + 1 + sizeof r.exitCode,
                    sizeof r.seconds);
        at += sizeof index + 1 + sizeof r.exitCode + sizeof r.seconds;
        if (!TakeText(bytes, at, r.outcome) || !TakeText(bytes, at, r.detail) ||
            !TakeText(bytes, at, r.calls)) {
            at = start;
            break;
        }
        // Tested before the index narrows to a 32-bit program's size_t.
        if (index < results_.size()) Land(std::size_t(index), std::move(r));
    }
    bytes.erase(0, at);
}

void CellLanding::Wait() {
    TellLeft();
    if (progress_) progress_(landed_, results_.size());
}

void RunFirstCells(const Bytes& package, const std::vector<Machine>& cells,
                   const std::vector<std::size_t>& first, CellLanding& landing) {
    for (std::size_t cell : first) {
        if (cell >= cells.size() || landing.Done(cell)) continue;
        // Timed: what a decode costs, for the time left until the workers'
        // own cells tell it.
        double start = MonotonicSeconds();
        CellResult r = RunCell(package, cells[cell]);
        r.seconds = std::max(MonotonicSeconds() - start, 1e-9);
        landing.Land(cell, std::move(r));
    }
}

std::vector<CellResult> CellLanding::Finish(const Bytes& package, const std::vector<Machine>& cells) {
    for (std::size_t cell = 0; cell < cells.size() && cell < results_.size(); ++cell)
        if (!done_[cell]) Land(cell, RunCell(package, cells[cell]));
    return std::move(results_);
}

}  // namespace stubsim
