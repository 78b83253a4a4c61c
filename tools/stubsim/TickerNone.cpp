// The run's progress line where the tools have no threads (mingw's win32
// thread model): nothing ticks during the run, and the line is cleared at its end.
#include "Internal.h"

namespace stubsim {

struct RunTicker::Thread {};

RunTicker::RunTicker(ProgressLine* line) : line_(line) {}

RunTicker::~RunTicker() {
    if (line_) line_->Finish();
}

}  // namespace stubsim
