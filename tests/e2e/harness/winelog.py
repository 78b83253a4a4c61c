"""What Wine's debug channels write to a program's standard error: the text
of each message box (+msgbox) with Wine's string escapes undone, the verbs
of ShellExecuteEx (+exec), and the line of an unhandled exception."""

import re

from .build import HarnessError

# MSGBOX_OnInit logs the text through debugstr_w, which stops after about
# 290 characters and then closes the quotes and appends "...".
# A line starts with the thread id, after the process id and a time stamp
# when WINEDEBUG asks for +pid or +timestamp.
TRACE_LINE = re.compile(r'^(?:[0-9a-fA-F.]+:)*trace:msgbox:MSGBOX_OnInit (L".*)$', re.M)

# What Wine writes to a crashing program's standard error, whatever WINEDEBUG says.
UNHANDLED_LINE = re.compile(r"^wine: Unhandled .*$", re.M)

_SIMPLE_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}


def unescape_debugstr(literal):
    """Decodes a debugstr_w literal, L"..." with \\n \\r \\t \\" \\\\ and \\XXXX
    (four hex digits for every other code unit below 32 or above 126), into
    a str. Returns (text, truncated)."""
    if not literal.startswith('L"'):
        raise HarnessError(f"not a wide-string literal: {literal!r}")
    units = []
    i = 2
    while True:
        if i >= len(literal):
            raise HarnessError(f"unterminated literal: {literal!r}")
        c = literal[i]
        if c == '"':
            break
        if c != "\\":
            units.append(ord(c))
            i += 1
            continue
        e = literal[i + 1:i + 2]
        if e in _SIMPLE_ESCAPES:
            units.append(ord(_SIMPLE_ESCAPES[e]))
            i += 2
        elif e == "x":          # debugstr_a's form, in case a narrow string turns up
            units.append(int(literal[i + 2:i + 4], 16))
            i += 4
        else:
            units.append(int(literal[i + 1:i + 5], 16))
            i += 5
    truncated = literal[i + 1:].startswith("...")
    raw = b"".join(u.to_bytes(2, "little") for u in units)
    return raw.decode("utf-16-le", "surrogatepass"), truncated


# shell32's trace of every ShellExecuteEx call (WINEDEBUG +exec).
EXEC_TRACE = re.compile(r'trace:exec:SHELL_execute mask=0x[0-9a-f]+ .*?verb=(?:L"([^"]*)"|\(null\))')


def shell_verbs(stderr):
    """The verbs of the ShellExecuteEx calls that +exec logged, in order
    ("" for none)."""
    return [m.group(1) or "" for m in EXEC_TRACE.finditer(stderr)]


def msgbox_traces(stderr):
    """The box texts logged by +msgbox, in order, as (text, truncated)."""
    return [unescape_debugstr(m.group(1).rstrip("\r")) for m in TRACE_LINE.finditer(stderr)]
