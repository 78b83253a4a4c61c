// stubsim's matrix: one whole run of the stub per row of the version gate,
// 32- or 64-bit Windows, administrator or not, silent or not, and the
// package's fields as the package builder describes them.
#include <algorithm>
#include <set>
#include <sstream>

#include "Internal.h"
#include "StubPack.h"
#include "sim/SimDecodes.h"

namespace stubsim {

namespace {

struct Row {
    std::string label;
    std::string version;  // for SetWindows
    std::string name;     // for --require-start; none for no released Windows
    int servicePack;      // -1: the version's own
    // none: the cell has no ReleaseId, even when the base machine sets one
    std::optional<std::string> releaseId;
    bool queryFails;
};

std::vector<Row> RowsOf(const Bytes& package, const Machine& base) {
    auto row = [](std::string label, std::string version, int servicePack = -1,
                  std::optional<std::string> releaseId = std::nullopt, bool queryFails = false) {
        return Row{std::move(label), std::move(version), "", servicePack, std::move(releaseId),
                   queryFails};
    };
    std::string release = base.releaseId.value_or("2009");
    std::vector<Row> rows = {
        row("Windows 95", "win95"),
        row("Windows 98", "win98"),
        row("Windows ME", "winme"),
        row("Windows NT 4", "nt4"),
        row("Windows 2000 SP0", "win2000", 0),
        row("Windows 2000 SP3", "win2000", 3),
        row("Windows 2000 SP4", "win2000", 4),
        row("Windows XP", "winxp"),
        row("Windows Vista", "vista"),
        row("Windows 7", "win7"),
        row("Windows 8", "win8"),
        row("Windows 8.1", "win81"),
        row("Windows 6.4", "6.4"),
        row("Windows 10 ReleaseId " + release, "win10", -1, release),
    };
    // Every row of a released Windows answers to its name; Windows 10 only
    // in its current release.
    for (Row& r : rows)
        if (r.version != "6.4") r.name = r.version;
    // A package that narrows the Windows 10 releases gets rows at the edges.
    Records records = ReadRecords(package);
    if (records.hasHeader &&
        (records.header.win10MinRelease != 0 || records.header.win10MaxRelease != 0xFFFF)) {
        std::set<std::uint32_t> edges;
        std::uint32_t lo = records.header.win10MinRelease, hi = records.header.win10MaxRelease;
        if (lo > 0) edges.insert(lo - 1);
        edges.insert(lo);
        edges.insert(hi);
        if (hi < 0xFFFF) edges.insert(hi + 1);
        for (std::uint32_t e : edges)
            if (std::to_string(e) != release)
                rows.push_back(row("Windows 10 ReleaseId " + std::to_string(e), "win10", -1,
                                   std::to_string(e)));
    }
    rows.push_back(row("Windows 10 no ReleaseId", "win10"));
    rows.push_back(row("Windows 10.1", "10.1"));
    rows.push_back(row("Windows 11.0 (major 11)", "11.0"));
    rows.push_back(row("GetVersionExA fails", "win10", -1, std::nullopt, true));
    return rows;
}

std::vector<Machine> CellsOf(const std::vector<Row>& rows, const Machine& base) {
    std::vector<Machine> cells;
    for (const Row& r : rows) {
        for (int bits : {32, 64}) {
            for (bool admin : {true, false}) {
                for (bool silent : {false, true}) {
                    Machine m = base;
                    // SetWindows comes first because it overwrites the service pack, the bitness
                    // and the facts that go with the version; the lines below then adjust them for
                    // this cell.
                    SetWindows(m, r.version);
                    if (r.servicePack >= 0) m.servicePack = std::uint16_t(r.servicePack);
                    m.releaseId = r.releaseId;
                    m.versionQueryFails = r.queryFails;
                    m.wow64 = bits == 64;
                    // ApplyVersionFacts denies IsWow64Process to versions before 5.1. A 64-bit
                    // Windows 2000 cell needs it all the same, as the call through which a 32-bit
                    // process learns that it runs under WOW64.
                    if (m.wow64) m.hasIsWow64Process = true;
                    m.administrator = admin;
                    // Configure takes a raw command line whole and then ignores the arguments, so
                    // the switch must go into whichever of the two is in use.
                    if (silent) {
                        if (m.rawCommandLine)
                            *m.rawCommandLine += " /s";
                        else
                            m.arguments.push_back("/s");
                    }
                    cells.push_back(std::move(m));
                }
            }
        }
    }
    return cells;
}

// The cells of the current Windows 10 row, 32- and 64-bit, standard user:
// those that decode the 32- and the 64-bit installer, where any cell does.
std::vector<std::size_t> FirstDecodingCells(const std::vector<Row>& rows) {
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (rows[r].version == "win10" && rows[r].releaseId == std::optional<std::string>("2009"))
            return {r * 8 + 2, r * 8 + 6};
    return {};
}

}  // namespace

std::vector<Machine> MatrixCells(const Bytes& package, const Machine& base) {
    return CellsOf(RowsOf(package, base), base);
}

Matrix RunMatrix(const Bytes& package, const Machine& base, const MatrixOptions& options) {
    // Every cell's machine first, in the matrix's order; then the runs.
    std::vector<Row> rows = RowsOf(package, base);
    std::vector<Machine> cells = CellsOf(rows, base);
    unsigned workers = options.workers ? options.workers : MatrixWorkers(package, cells.size());
    // Each installer is decoded once for the whole matrix: the first cell
    // that reaches a decode makes it, every later one gets its answers. The
    // cells most likely to reach each installer's decode run here first, so
    // that the workers (forked after, or started anew and joined to this
    // memory) find the decodes made, and the time left is reckoned from
    // cells that cost alike.
    stub::sim::SharedDecodes decodes(DecodeRoom(package));
    std::vector<std::size_t> first;
    std::function<void(std::size_t)> lap;
    if (stub::sim::SharedDecodes::Sharing()) {
        first = FirstDecodingCells(rows);
        lap = options.lap;
    }
    std::vector<CellResult> results = RunCells(package, cells, workers, options.progress, options.commandLine,
                                               {}, options.timeLeft, first, lap);
    Matrix matrix;
    std::size_t next = 0;
    for (const Row& r : rows) {
        for (int bits : {32, 64}) {
            MatrixRow out{r.label, bits, r.name, {}};
            for (bool admin : {true, false}) {
                for (bool silent : {false, true}) {
                    CellResult& cell = results[next++];
                    if (cell.noPackage) matrix.noPackage = true;
                    out.cells.push_back({admin, silent, std::move(cell.outcome),
                                         std::move(cell.detail), cell.exitCode, cell.started,
                                         std::move(cell.calls)});
                }
            }
            matrix.rows.push_back(std::move(out));
        }
    }
    // The fields as the package builder describes them; a file it cannot
    // read has none.
    static const std::set<std::string> kShown = {
        "fileLength", "supportedWindows", "win10MinRelease", "win10MaxRelease", "elevationMode",
        "installer32.unpackedSize", "installer64.dataOffset", "installer64.unpackedSize",
        "detachedSize", "bitnessMessage.text", "windowsMessage.text", "signature"};
    try {
        std::istringstream lines(stubpack::DescribePackage(package));
        for (std::string line; std::getline(lines, line);) {
            std::size_t eq = line.find(" = ");
            if (eq == std::string::npos || !kShown.count(line.substr(0, eq))) continue;
            std::string value = line.substr(eq + 3), note;
            std::size_t hash = value.find("  # ");
            if (hash != std::string::npos) {
                note = value.substr(hash + 4);
                value.resize(hash);
            }
            matrix.fields.push_back({line.substr(0, eq), value, note});
        }
    } catch (const stubpack::Error&) {
    }
    return matrix;
}

}  // namespace stubsim
