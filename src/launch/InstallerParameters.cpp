// The installer's parameter string and the command line for a plain start.
#include "launch/InstallerParameters.h"

#include "core/Memory.h"
#include "core/StubCore.h"

namespace stub {

namespace {

bool HasSpace(const AnsiString& text) {
    for (u32 i = 0; i < text.Length(); ++i)
        if (text[i] == ' ') return true;
    return false;
}

}  // namespace

AnsiString UniversalPath(const AnsiString& path) {
    if (path.Length() < 2 || path[1] != ':') return path.Copy();
    AnsiString result = path.Copy();
    constexpr u32 kBufferSize = 2000;
    char* buffer = static_cast<char*>(AllocateOrDie(kBufferSize));
    u32 size = kBufferSize;
    Proc fn = SystemFunction("mpr.dll", "WNetGetUniversalNameA");
    if (fn && Os().CallWNetGetUniversalNameA(fn, path.CStr(), UniversalNameInfoLevel, buffer,
                                             &size) == NoError) {
        // UNIVERSAL_NAME_INFO: its first field points at the text, which
        // lies further on in the same buffer.
        const char* text = nullptr;
        CopyBytes(&text, buffer, sizeof text);
        if (text >= buffer && text < buffer + kBufferSize) {
            u32 n = 0;
            u32 room = u32(buffer + kBufferSize - text);
            while (n < room && text[n]) ++n;
            result = AnsiString(text, n);
        } else if (text) {
            result = AnsiString(text);
        }
    }
    Release(buffer);
    return result;
}

AnsiString BuildInstallerParameters() {
    AnsiString parameters("\"");
    parameters.Append(UniversalPath(ArgumentAt(0))).Append('"');
    i32 count = ArgumentCount();
    for (i32 i = 1; i <= count; ++i) {
        AnsiString argument = ArgumentAt(i);
        if (HasSpace(argument))
            parameters.Append(" \"").Append(argument).Append('"');
        else
            parameters.Append(' ').Append(argument);
    }
    return parameters;
}

AnsiString BuildCommandLine(const AnsiString& tempPath, const AnsiString& parameters) {
    AnsiString commandLine("\"");
    commandLine.Append(tempPath).Append("\" ").Append(parameters);
    return commandLine;
}

}  // namespace stub
