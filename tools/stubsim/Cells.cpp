// What one cell of stubsim's matrix is and costs: a whole run of the
// package on the cell's machine, and the memory such a run can hold.
#include <algorithm>

#include "Internal.h"

namespace stubsim {

namespace {
constexpr std::uint64_t kMiB = 1024 * 1024;
}  // namespace

CellResult RunCell(const Bytes& package, const Machine& machine) {
    Report report = Simulate(package, machine);
    return {report.Outcome(), report.Detail(), report.noPackage};
}

std::uint64_t CellMemory(const Bytes& package) {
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
    return peak + 16 * kMiB;
}

unsigned WorkersFor(std::uint64_t cellMemory, std::uint64_t available, unsigned cores,
                    std::size_t cells) {
    // A quarter of what is free stays free for everything else.
    std::uint64_t fit = available / 4 * 3 / std::max<std::uint64_t>(cellMemory, 1);
    std::uint64_t workers = std::min<std::uint64_t>({fit, cores, cells});
    return unsigned(std::max<std::uint64_t>(workers, 1));
}

}  // namespace stubsim
