// The tools' entry on Windows. They are linked with -municode: wmain gets
// the command line as Windows holds it, in UTF-16, and it is converted to
// UTF-8 once, here; main's char arguments would have passed through the ANSI
// code page, which loses every character outside it.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "ToolPlatform.h"
#include "ToolText.h"

int wmain(int argc, wchar_t** argv) {
    // Bytes out as the Linux tools write them: no "\r" before each "\n".
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(toolcommon::Utf8FromWide(argv[i]));
    return ToolMain(args);
}
