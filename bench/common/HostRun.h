// Runs of the stub's logic on a simulated machine in this process, with the
// memory they take: the peak resident set, and, where the simulation keeps
// them, its own peak of committed bytes and the address-space reservations.
#pragma once

#include <optional>

#include "BenchTypes.h"
#include "sim/SimWindows.h"

namespace bench {

// For a benchmark that runs the host build of the stub in its own process:
// figures show line by line as they come, and blocks above 64 KiB come from
// mmap and go back at once when freed, so that the resident set follows
// what the stub holds.
void PrepareBenchProcess();

// The resident set of this process, in bytes; the peak can be restarted.
// Large heap blocks are returned to the system when freed (see main), so
// the figures follow the blocks the stub holds.
bool RestartPeakResident();
u64 ResidentBytes();
u64 PeakResidentBytes();

// The simulation's memory figures, when it has them. Read through templates
// so that the benchmark builds whether or not a version of the simulation
// keeps them.
template <class Machine>
std::optional<u64> CommittedBytes(const Machine& m) {
    if constexpr (requires { m.committedBytes; }) return u64(m.committedBytes);
    else return std::nullopt;
}
template <class Machine>
std::optional<u64> PeakCommittedBytes(const Machine& m) {
    if constexpr (requires { m.peakCommittedBytes; }) return u64(m.peakCommittedBytes);
    else return std::nullopt;
}
template <class Machine>
void RestartPeakCommitted(Machine& m) {
    if constexpr (requires { m.peakCommittedBytes = m.committedBytes; })
        m.peakCommittedBytes = m.committedBytes;
}
template <class Machine>
std::optional<u64> ReservationsMade(const Machine& m) {
    if constexpr (requires { m.reservationsMade; }) return u64(m.reservationsMade);
    else return std::nullopt;
}

// A machine with the package file as the stub's own executable and no
// call log (the log would dominate the timings).
void PrepareMachine(stub::sim::SimWindows& machine, const Bytes& package);

}  // namespace bench
