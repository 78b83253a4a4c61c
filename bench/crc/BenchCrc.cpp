// bench_crc: the CRC-32 of the stub's CRC block (17 MiB, as for the 64 MiB
// installer's package) by slicing by 8, as the stub computes it, against the
// byte-wise loop, in MB/s (10^6 bytes a second) and as a ratio; the goal is
// at least 4. The same source builds for the host (with zlib's crc32 beside
// them) and, linked with the CRC object of Stub32.exe itself, for Wine
// (scripts/bench.sh). Prints; never fails on a figure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "package/CRC32.h"

#ifdef BENCH_CRC_ZLIB
#include <zlib.h>
#endif

namespace {

using stub::i32;
using stub::u32;
using stub::u8;

constexpr size_t kBlock = 17 * 1024 * 1024 + 5;  // 5: the tail after the last 8 bytes

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Method {
    const char* name;
    u32 (*crc)(const u8* data, size_t length);
    double best = 1e30;
    u32 value = 0;
};

u32 Sliced(const u8* p, size_t n) { return stub::ComputeCrc32(p, i32(n)); }
u32 ByteWise(const u8* p, size_t n) { return stub::ComputeCrc32ByteWise(p, i32(n)); }
#ifdef BENCH_CRC_ZLIB
u32 Zlib(const u8* p, size_t n) { return u32(crc32(0, p, uInt(n))); }
#endif

void Row(const Method& m) {
    std::printf("  %-34s %8.4f s  %7.0f MB/s\n", m.name, m.best, double(kBlock) / m.best / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9;
    const char* where = "host";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--repeats") && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--label") && i + 1 < argc) where = argv[++i];
        // The other benchmarks' options, as scripts/bench.sh passes them to all.
        else if (!std::strcmp(argv[i], "--wine-repeats") && i + 1 < argc) ++i;
    }
    if (rounds < 1) rounds = 1;

    // The first call builds the tables: a run of the stub pays this once.
    double t0 = Now();
    stub::ComputeCrc32(nullptr, 0);
    double build = Now() - t0;

    // Pseudo-random bytes, 8 more for starts 1 to 7 bytes past an aligned one.
    std::vector<u8> buffer(kBlock + 8);
    u32 x = 0x9E3779B9u;
    for (u8& b : buffer) x ^= x << 13, x ^= x >> 17, x ^= x << 5, b = u8(x >> 24);
    const u8* data = buffer.data();

    std::vector<Method> methods = {{"slicing by 8 (the stub's)", Sliced},
                                   {"byte-wise loop", ByteWise}};
#ifdef BENCH_CRC_ZLIB
    methods.push_back({"zlib crc32 (the system's)", Zlib});
#endif
    for (Method& m : methods) m.value = m.crc(data, kBlock);  // pages touched once
    // Rounds in turn, so that the machine's load meets every method alike.
    double unaligned = 1e30;
    for (int r = 0; r < rounds; ++r) {
        for (Method& m : methods) {
            double s = Now();
            u32 v = m.crc(data, kBlock);
            double e = Now() - s;
            if (v != m.value) m.value = ~v;  // never the same twice: shown below
            if (e < m.best) m.best = e;
        }
        double s = Now();
        stub::ComputeCrc32(data + 1 + r % 7, i32(kBlock));
        double e = Now() - s;
        if (e < unaligned) unaligned = e;
    }

    std::printf("\n== bench_crc (%s): CRC-32 of a block of %zu bytes, best of %d rounds ==\n",
                where, kBlock, rounds);
    for (const Method& m : methods) Row(m);
    std::printf("  %-34s %8.4f s  %7.0f MB/s\n", "slicing by 8, starts 1 to 7 past",
                unaligned, double(kBlock) / unaligned / 1e6);
    std::printf("  the tables' build, in the first call: %.1f us\n", build * 1e6);
    bool same = true;
    for (const Method& m : methods) same = same && m.value == methods[0].value;
    double ratio = methods[1].best / methods[0].best;
    std::printf("  slicing by 8 / byte-wise: %.2f times as fast (goal: at least 4): %s%s\n", ratio,
                ratio >= 4 ? "met" : "NOT met", same ? "" : "; the VALUES DIFFER");
    return same ? 0 : 1;
}
