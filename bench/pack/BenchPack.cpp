// bench_pack: what stubpack holds while it packs a large installer. It packs
// an installer of random bytes (512 MiB unless told; random, because data
// that does not compress needs the largest output) with the release stubpack
// of this build as a process, and prints the time and the peak resident set
// beside what liblzma's encoder needs for the same settings. The goal is
// the encoder's need plus 64 MiB, however large the installer. It prints;
// it never fails on a figure.
//
//   bench_pack [--work DIR] [--mib N] [--preset N] [--stub Stub32.exe] [--stubpack PROGRAM]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BenchFiles.h"
#include "Lzma.h"
#include "BenchProcesses.h"
#include "BenchReport.h"
#include "StubPack.h"
#include "BenchTypes.h"

namespace {

using namespace bench;

// Random bytes behind the headers that stubpack checks: an x86 program.
void WriteInstaller(const std::string& path, u64 size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path);
    Bytes piece(4 * MiB);
    u64 x = 0x9E3779B97F4A7C15ull;
    for (u64 done = 0; done < size;) {
        for (auto& v : piece) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            v = std::uint8_t(x >> 24);
        }
        if (done == 0) {
            std::fill(piece.begin(), piece.begin() + 0x58, 0);
            piece[0] = 'M', piece[1] = 'Z', piece[0x3C] = 0x40, piece[0x40] = 'P', piece[0x41] = 'E';
            piece[0x44] = 0x4C, piece[0x45] = 0x01;
        }
        std::size_t n = std::size_t(std::min<u64>(piece.size(), size - done));
        if (std::fwrite(piece.data(), 1, n, f) != n) throw std::runtime_error("cannot write " + path);
        done += n;
    }
    if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    std::string work = std::string(STUB_SOURCE_ROOT) + "/build/bench";
    std::string stub = std::string(STUB_SOURCE_ROOT) + "/build/win32/Stub32.exe";
    std::string stubpack = STUBPACK_PROGRAM;
    u64 mib = 512;
    unsigned preset = 1;  // as bench_stubsim packs its 512 MiB: preset 6 takes minutes more
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "bench_pack: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--work") work = value();
        else if (a == "--mib") mib = std::stoull(value());
        else if (a == "--preset") preset = unsigned(std::stoul(value()));
        else if (a == "--stub") stub = value();
        else if (a == "--stubpack") stubpack = value();
        else {
            std::fprintf(stderr, "usage: bench_pack [--work DIR] [--mib N] [--preset N] [--stub EXE] [--stubpack PROGRAM]\n");
            return 2;
        }
    }
    if (!FileExists(stub)) {
        std::fprintf(stderr, "bench_pack: %s is missing: build the win32 preset or give --stub\n", stub.c_str());
        return 1;
    }
    std::string dir = work + "/pack";
    MakeDirectories(dir);
    std::string installer = dir + "/installer-" + std::to_string(mib) + ".exe";
    std::string output = dir + "/package-" + std::to_string(mib) + ".exe";
    if (!FileExists(installer) || FileSize(installer) != mib * MiB) {
        std::printf("writing a %llu MiB installer of random bytes to %s\n", (unsigned long long)mib, installer.c_str());
        std::fflush(stdout);
        WriteInstaller(installer, mib * MiB);
    }

    stubpack::LzmaSettings settings;
    settings.preset = preset;
    const double need = double(stubpack::LzmaEncoderMemory(settings));

    std::printf("== stubpack: packing %llu MiB of random bytes, preset %u (%s; %s)\n", (unsigned long long)mib,
                preset, BuildDescription().c_str(), LoadAverage().c_str());
    std::fflush(stdout);
    ProcessSpec spec;
    spec.argv = {stubpack, "--stub", stub, "--installer32", installer, "--preset", std::to_string(preset),
                 "-o", output};
    spec.stderrPath = dir + "/stubpack.err";
    ProcessResult r = RunProcess(spec);
    if (r.exitCode != 0) {
        std::printf("stubpack failed (exit code %d): see %s\n", r.exitCode, spec.stderrPath.c_str());
        return 1;
    }
    const double peak = double(r.peakRssKb) * 1024;
    std::printf("time            %s (%.1f MiB/s)\n", FormatSeconds(r.seconds).c_str(), double(mib) / r.seconds);
    std::printf("package         %s\n", FormatMiB(double(FileSize(output))).c_str());
    std::printf("peak resident   %s\n", FormatMiB(peak).c_str());
    std::printf("encoder's need  %s (liblzma's lzma_raw_encoder_memusage)\n", FormatMiB(need).c_str());
    std::printf("peak - need     %s; the goal: at most 64 MiB%s\n", FormatMiB(peak - need).c_str(),
                peak - need <= 64.0 * MiB ? ", met" : ", not met");
    std::remove(output.c_str());
    return 0;
}
