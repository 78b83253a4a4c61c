// The address space of the stub's process on the machine stubsim poses, and
// what a run took of it: the simulation's memory layer models the space, so
// that a package the machine cannot hold ends the way the stub ends there.
#include <cstdio>

#include "StubSim.h"

namespace stubsim {

void ModelAddressSpace(stub::sim::SimWindows& sim, const Machine& machine) {
    // The stub is large-address aware: 4 GiB under WOW64, 2 GiB on a 32-bit
    // Windows, which gives no more to any 32-bit program.
    sim.addressSpace = stub::sim::SimWindows::AddressSpaceOf(machine.wow64);
}

MemoryReport ReadMemory(const stub::sim::SimWindows& sim) {
    MemoryReport m;
    m.addressSpace = sim.AvailableAddressSpace();
    m.peakInUse = sim.peakAddressSpaceInUse;
    m.reservations = sim.reservationsMade;
    m.moves = sim.blocksMoved;
    m.bytesMoved = sim.bytesMoved;
    m.outOfAddressSpace = sim.outOfAddressSpace;
    m.refused = sim.refusedAddressSpace;
    return m;
}

std::string FormatMemory(const MemoryReport& m) {
    char line[320];
    std::snprintf(line, sizeof line,
                  "  address space: %llu bytes at the peak, of %llu the machine gives\n"
                  "  reservations:  %u, moves of a block: %u, bytes copied by moves: %llu\n",
                  (unsigned long long)m.peakInUse, (unsigned long long)m.addressSpace,
                  m.reservations, m.moves, (unsigned long long)m.bytesMoved);
    std::string text = line;
    if (m.outOfAddressSpace) {
        std::snprintf(line, sizeof line, "  out of address space: a request of %llu bytes did not fit\n",
                      (unsigned long long)m.refused);
        text += line;
    }
    return text;
}

}  // namespace stubsim
