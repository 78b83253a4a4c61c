// The matrix's shared decodes: every cell run with the answers another cell's
// decode left gives what its own whole run gives, call by call, memory calls
// included; each distinct installer is decoded once, also across forked
// workers; and a decode that fails gives every cell its own run's outcome.
#include <gtest/gtest.h>

#include <functional>

#include "Internal.h"
#include "StubSimFixture.h"
#include "sim/SimDecodes.h"

namespace {

using namespace stubsim::test;

// An installer that takes several of the stream's 128 KiB steps: a program's
// headers, text that packs well, then bytes that do not.
Bytes Installer(const Bytes& headers, std::uint32_t seed) {
    Bytes b = headers;
    for (int i = 0; i < 3000; ++i) {
        std::string line = "line " + std::to_string(i % 700) + " of the installer's own text\n";
        b.insert(b.end(), line.begin(), line.end());
    }
    std::uint32_t x = seed;
    for (int i = 0; i < 60000; ++i) {
        x = x * 1664525u + 1013904223u;
        b.push_back(std::uint8_t(x >> 24));
    }
    return b;
}

struct SharedCase {
    const char* what;
    std::function<void(stubpack::PackageInputs&, stubpack::PackOptions&, const stubpack::Package&)> change;
    std::uint32_t decodes;  // distinct installers whose decode some cell reaches
};

const SharedCase kCases[] = {
    {"both installers", [](auto&, auto&, const auto&) {}, 2},
    {"one installer for both bitnesses",
     [](stubpack::PackageInputs& in, auto&, const auto&) { in.installer64.reset(); }, 1},
    {"damaged packed data, the CRC over the header alone",
     [](auto&, stubpack::PackOptions& o, const stubpack::Package& base) {
         o.crcLength = 70;
         o.flipBits = {{base.header.installer32.dataOffset + 3, 2}};
     },
     2},
    {"a decoding error midway",
     [](auto&, stubpack::PackOptions& o, const stubpack::Package& base) {
         o.crcLength = 70;
         const auto& v = base.header.installer64;
         o.flipBits = {{v.dataOffset + v.packedSize / 2, 5}, {v.dataOffset + v.packedSize / 2 + 1, 1}};
     },
     2},
    {"a size one too large without an end marker",
     [](auto&, stubpack::PackOptions& o, const stubpack::Package& base) {
         o.setBeforeCrc.push_back(stubpack::ParseFieldOverride(
             "installer32.unpackedSize=" + std::to_string(base.header.installer32.unpackedSize + 1)));
     },
     2},
    {"memory exhausted at the decoder's window",
     [](auto&, stubpack::PackOptions& o, const auto&) {
         o.setBeforeCrc.push_back(stubpack::ParseFieldOverride("lzmaProps=5DFFFFFF7F"));
     },
     0},
    {"memory exhausted at the unpacked installer's reservation on 32-bit Windows only",
     [](auto&, stubpack::PackOptions& o, const auto&) {
         o.setBeforeCrc.push_back(stubpack::ParseFieldOverride("installer64.unpackedSize=2030000000"));
     },
     2},
    {"a package that some rows refuse",
     [](auto&, stubpack::PackOptions& o, const auto&) {
         o.supportedWindows = stubpack::ParseWindowsList("winxp,win7,win10");
         o.win10MinRelease = 1903;
     },
     2},
};

void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.what; }

Bytes PackCase(const SharedCase& c) {
    stubpack::PackageInputs in{StubWithManifest(ProductManifest()), Installer(kInstaller32, 1),
                               Installer(kInstaller64, 2)};
    stubpack::PackOptions o = stubpack::DefaultPackOptions();
    o.windowsMessage = "Not on %USER%.";
    o.bitnessMessage = "Needs another processor.";
    stubpack::Package base = stubpack::BuildPackage(in, o);
    c.change(in, o, base);
    return stubpack::BuildPackage(in, o).file;
}

// A call as the comparison sees it: its printed form, and what it returned,
// an address only as null or not, since the host puts blocks elsewhere in
// every run.
std::string Seen(const stub::sim::CallRecord& call) {
    std::string s = stub::sim::FormatCall(call) + (call.memory ? " [memory]" : "");
    if (!call.result) return s;
    bool address = *call.result >= (std::int64_t(1) << 32) || *call.result < -(std::int64_t(1) << 32);
    return s + " = " + (address ? "an address" : std::to_string(*call.result));
}

void ExpectSameRun(const Report& shared, const Report& whole, const std::string& where) {
    ASSERT_EQ(shared.calls.size(), whole.calls.size()) << where;
    for (std::size_t i = 0; i < whole.calls.size(); ++i) {
        ASSERT_EQ(Seen(shared.calls[i]), Seen(whole.calls[i])) << where << ", call " << i;
        ASSERT_EQ(shared.callStages[i], whole.callStages[i]) << where << ", call " << i;
    }
    EXPECT_EQ(shared.Outcome(), whole.Outcome()) << where;
    EXPECT_EQ(shared.Detail(), whole.Detail()) << where;
    EXPECT_EQ(shared.exitCode, whole.exitCode) << where;
    EXPECT_EQ(shared.abnormal, whole.abnormal) << where;
    EXPECT_EQ(shared.installer, whole.installer) << where;
    EXPECT_EQ(shared.memory.peakInUse, whole.memory.peakInUse) << where;
    EXPECT_EQ(shared.memory.reservations, whole.memory.reservations) << where;
    EXPECT_EQ(shared.memory.outOfAddressSpace, whole.memory.outOfAddressSpace) << where;
}

class StubSimSharedDecode : public ::testing::TestWithParam<SharedCase> {};

// Every cell run in series with the answers the first decode left, then the
// matrix side by side, its workers forked after the first decodes: each cell
// is its own whole run's, and the decodes are made once across them all.
TEST_P(StubSimSharedDecode, EveryCellIsItsWholeRunCallByCall) {
    const SharedCase& c = GetParam();
    Bytes package = PackCase(c);
    std::vector<Machine> cells = stubsim::MatrixCells(package, Machine{});
    std::vector<Report> whole;
    for (const Machine& m : cells) whole.push_back(stubsim::Simulate(package, m));

    std::uint32_t replays = 0;
    {
        stub::sim::SharedDecodes decodes(stubsim::DecodeRoom(package));
        ASSERT_TRUE(decodes.Active());
        std::size_t decoded = 0;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            Report shared = stubsim::Simulate(package, cells[i]);
            ExpectSameRun(shared, whole[i], "cell " + std::to_string(i));
            decoded += StageOf(shared, Stage::Extract).result != StageResult::NotReached;
        }
        EXPECT_EQ(decodes.Decodes(), c.decodes) << "each distinct installer decoded once";
        EXPECT_EQ(decodes.Departures(), 0u) << "every later decode answered from memory";
        if (c.decodes) {
            EXPECT_GT(decoded, std::size_t(c.decodes)) << "cells that took the answers";
            EXPECT_GT(decodes.Replays(), 0u);
        }
        replays = decodes.Replays();
    }

    stub::sim::SharedDecodes decodes(stubsim::DecodeRoom(package));
    stubsim::Matrix m = stubsim::RunMatrix(package, Machine{},
                                           {.workers = 4, .progress = {}, .commandLine = {}, .lap = {}, .timeLeft = {}});
    EXPECT_EQ(decodes.Decodes(), c.decodes) << "once across the workers";
    EXPECT_EQ(decodes.Replays(), replays) << "each cell run once, by one process";
    EXPECT_EQ(decodes.Departures(), 0u);
    std::size_t next = 0;
    for (const auto& row : m.rows) {
        for (const auto& cell : row.cells) {
            ASSERT_LT(next, whole.size());
            const Report& r = whole[next];
            EXPECT_EQ(cell.outcome, r.Outcome()) << row.windows << " " << row.bits << " cell " << next;
            EXPECT_EQ(cell.detail, r.Detail()) << row.windows << " cell " << next;
            EXPECT_EQ(cell.exitCode, r.exitCode) << row.windows << " cell " << next;
            ++next;
        }
    }
    EXPECT_EQ(next, whole.size()) << "no cell left out";
}

INSTANTIATE_TEST_SUITE_P(Packages, StubSimSharedDecode, ::testing::ValuesIn(kCases));

}  // namespace
