// stubsim's cells on Windows: one after another in this process. The cells
// side by side need a process each with its own copy of the stub's
// process-wide records, which only POSIX's fork gives cheaply; the matrix is
// the same either way.
#include "Internal.h"

namespace stubsim {

unsigned MatrixWorkers(const Bytes&, std::size_t) { return 1; }

std::vector<CellResult> RunCells(const Bytes& package, const std::vector<Machine>& cells,
                                 unsigned, const Progress& progress) {
    std::vector<CellResult> results;
    results.reserve(cells.size());
    for (const Machine& cell : cells) {
        results.push_back(RunCell(package, cell));
        if (progress) progress(results.size(), cells.size());
    }
    return results;
}

}  // namespace stubsim
