// stubsim-cells-check: the matrix of each package given, its cells run by
// workers that share its decodes, held against each cell run whole on its
// own, call by call, memory calls included. Built with the Windows tools,
// so that the end-to-end tests try stubsim.exe's own workers and their
// shared memory under Wine; on Linux its workers are forked, as stubsim's.
// One line a package; the exit code is 0 when every cell of every package
// agrees, 1 when one does not, 2 for a wrong command line or a file that
// cannot be read.
#include <iostream>
#include <string>
#include <vector>

#include "Internal.h"
#include "StubSim.h"
#include "ToolFiles.h"
#include "ToolPlatform.h"
#include "sim/SimDecodes.h"

namespace {

// The first line in which two runs' calls part, for the report.
std::string FirstDifference(const std::string& shared, const std::string& whole) {
    std::size_t at = 0;
    while (at < shared.size() && at < whole.size() && shared[at] == whole[at]) ++at;
    auto line = [at](const std::string& s) {
        std::size_t start = s.rfind('\n', at ? at - 1 : 0);
        start = start == std::string::npos || at == 0 ? 0 : start + 1;
        return s.substr(start, s.find('\n', start) - start);
    };
    return "shared \"" + line(shared) + "\", whole \"" + line(whole) + "\"";
}

// What the package's matrix and its cells run whole say; false when they part.
bool Check(const std::string& path, unsigned workers, std::ostream& out) {
    stubsim::Bytes package;
    if (auto failure = toolcommon::ReadWholeFile(path, package)) {
        out << path << ": cannot be read (" << failure->reason << ")\n";
        return false;
    }
    // The machine as the workers rebuild it from the matrix's command line.
    const std::vector<std::string> commandLine = {"--matrix", path};
    std::optional<stubsim::Machine> base = stubsim::MatrixMachine(commandLine);
    if (!base) {
        out << path << ": no matrix's command line\n";
        return false;
    }
    std::vector<stubsim::Machine> cells = stubsim::MatrixCells(package, *base);
    std::vector<stubsim::CellResult> whole;
    for (const stubsim::Machine& m : cells) whole.push_back(stubsim::RunCell(package, m));

    stub::sim::SharedDecodes decodes(stubsim::DecodeRoom(package));
    stubsim::MatrixOptions options;
    options.workers = workers;
    options.commandLine = commandLine;
    stubsim::Matrix matrix = stubsim::RunMatrix(package, *base, options);

    std::size_t next = 0, parted = 0;
    std::string first;
    for (const stubsim::MatrixRow& row : matrix.rows) {
        for (const stubsim::MatrixCell& cell : row.cells) {
            if (next >= whole.size()) break;
            const stubsim::CellResult& w = whole[next];
            if (cell.outcome != w.outcome || cell.detail != w.detail || cell.exitCode != w.exitCode ||
                cell.started != w.started || cell.calls != w.calls || w.calls.empty()) {
                if (!parted++)
                    first = "cell " + std::to_string(next) + " (" + row.windows + ", " +
                            std::to_string(row.bits) + "-bit" + (cell.administrator ? ", admin" : ", user") +
                            (cell.silent ? ", silent" : "") + "): " +
                            (cell.calls != w.calls ? FirstDifference(cell.calls, w.calls)
                                                   : "outcome \"" + cell.outcome + "\", whole \"" + w.outcome + "\"");
            }
            ++next;
        }
    }
    if (next != whole.size()) {
        ++parted;
        if (first.empty()) first = std::to_string(next) + " cells of " + std::to_string(whole.size());
    }
    out << path << ": " << whole.size() << " cells, " << decodes.Decodes() << " decodes, "
        << decodes.Replays() << " replays, " << decodes.Departures() << " departures, "
        << (decodes.Active() ? "shared" : "not shared") << ", "
        << (parted ? std::to_string(parted) + " differ, the first " + first : std::string("every cell its whole run's"))
        << "\n";
    return parted == 0 && decodes.Active();
}

}  // namespace

int ToolMain(const std::vector<std::string>& args) {
    stubsim::KeepCellCalls(true);
    // This program started again as one of its matrix's workers.
    if (std::optional<int> code = stubsim::ServeCells(args)) return *code;
    unsigned workers = 4;
    std::vector<std::string> packages;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--workers" && i + 1 < args.size()) {
            workers = unsigned(std::stoul(args[++i]));
        } else if (args[i].rfind("--", 0) == 0) {
            std::cerr << "stubsim-cells-check: unknown option " << args[i] << "\n";
            return 2;
        } else {
            packages.push_back(args[i]);
        }
    }
    if (packages.empty()) {
        std::cerr << "usage: stubsim-cells-check [--workers N] PACKAGE...\n";
        return 2;
    }
    bool agree = true;
    for (const std::string& p : packages) agree = Check(p, workers, std::cout) && agree;
    return agree ? 0 : 1;
}
