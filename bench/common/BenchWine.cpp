// Programs run in a benchmark prefix, its server kept running between them.
#include "BenchWine.h"

#include <algorithm>

#include "BenchFiles.h"

namespace bench {

std::string WinePath(const std::string& unixPath) {
    std::string p = "Z:" + Absolute(unixPath);
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

bool Wine::Ready() const {
    if (prefix.empty() || !FileExists(prefix + "/system.reg") ||
        CaptureOutput({"wine", "--version"}).empty())
        return false;
    // The server that `wine` starts ends with its last program (-p0), and a
    // running one refuses a second; so the prefix's own server is ended and
    // started again to stay.
    ProcessSpec server;
    server.setEnv = {"WINEPREFIX=" + prefix};
    server.argv = {"wineserver", "-k"};
    RunProcess(server);
    server.argv = {"wineserver", "-p60"};
    RunProcess(server);
    return true;
}

ProcessResult Wine::Run(const std::string& exe, const std::vector<std::string>& args,
                        const std::vector<std::string>& env,
                        const std::string& watchCreated) const {
    ProcessSpec spec;
    spec.argv = {"wine", exe};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.setEnv = {"WINEPREFIX=" + prefix, "WINEDEBUG=-all", win64 ? "WINEARCH=win64" : "WINEARCH=win32"};
    spec.setEnv.insert(spec.setEnv.end(), env.begin(), env.end());
    spec.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    spec.watchCreated = watchCreated;
    return RunProcess(spec);
}

}  // namespace bench
