// The benchmarks' shared command line, with the work folder's defaults.
#include "BenchOptions.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "BenchFiles.h"

namespace bench {

Options ParseOptions(int argc, char** argv) {
    Options o;
    std::string root = STUB_SOURCE_ROOT;
    o.workDir = root + "/build/bench";
    o.stub = o.workDir + "/win32-small/Stub32.exe";
    o.floor = o.workDir + "/floor/floor.exe";
    o.probe = o.workDir + "/win32-small/probe.exe";
    o.winePrefix = o.workDir + "/wineprefix";
    o.winePrefix64 = o.workDir + "/wineprefix64";
    o.windowsStubsim = root + "/build/win64/stubsim.exe";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--work") o.workDir = value();
        else if (a == "--stub") o.stub = value();
        else if (a == "--variant") {
            std::string v = value();
            size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0)
                throw std::runtime_error("--variant needs LABEL=EXE, not " + v);
            o.variants.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (a == "--floor") o.floor = value();
        else if (a == "--probe") o.probe = value();
        else if (a == "--wine-prefix") o.winePrefix = value();
        else if (a == "--wine-prefix64") o.winePrefix64 = value();
        else if (a == "--windows-stubsim") o.windowsStubsim = value();
        else if (a == "--repeats") o.repeats = std::max(1, std::atoi(value().c_str()));
        else if (a == "--wine-repeats") o.wineRepeats = std::max(1, std::atoi(value().c_str()));
        else if (a == "--skip-wine") o.skipWine = true;
        else if (a == "--verbose") o.verbose = true;
        else
            throw std::runtime_error("unknown option " + a +
                                     " (--work DIR --stub EXE --variant LABEL=EXE --floor EXE "
                                     "--probe EXE --wine-prefix DIR --wine-prefix64 DIR --windows-stubsim EXE --repeats N --wine-repeats N --skip-wine --verbose)");
    }
    o.workDir = Absolute(o.workDir);
    return o;
}

}  // namespace bench
