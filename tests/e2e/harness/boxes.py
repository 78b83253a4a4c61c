"""The message boxes of a run: what the stub's own boxes say, and the
watcher that finds each box of a prefix on the display while a program
runs, reads its caption and text, and dismisses it with the Return key.
A window of Wine's debugger is taken for a crash, never for a box."""

import dataclasses
import subprocess
import time
from pathlib import Path

from .build import build_tool
from .winelog import msgbox_traces

# The stub's four fixed texts, as a user sees them.
DAMAGED_PACKAGE = ("An error occurred while trying to read the setup package.  "
                   "It has most likely been damaged.  "
                   "Please obtain a new copy from the vendor.")
TRUNCATED_PACKAGE = ("The setup package has been truncated.  "
                     "You most likely have an incomplete download.  "
                     "Try downloading it again.")
TEMP_COPY_FAILED = (
    "An error occurred while trying to create a temporary copy of the setup package.  "
    "Please make sure that you have sufficient access rights to this computer to install "
    "software and that the Windows TEMP folder can be written to.  "
    "You can make this installer use a different folder for its temporary files using the "
    "/temp command line parameter followed by the path to a folder you can write to and run "
    "applications from.")
LAUNCH_FAILED = (
    "The temporary copy of the setup package could not be executed.  "
    "Your system may have a software restriction policy in place that blocks executables in "
    "the temporary files folder.  "
    "You can make this installer use a different folder for its temporary files using the "
    "/temp command line parameter followed by the path to a folder you can write to and run "
    "applications from.")

# Wine's own debugger: a window of its means a crash (in a prefix made
# without the note), never a box. A console window (conhost.exe, opened for a
# console program) is never a box either; it means a crash when the debugger
# has titled it.
DEBUGGER_PROGRAM = "winedbg.exe"
CONSOLE_PROGRAM = "conhost.exe"
DEBUGGER_TITLE = "Wine Debugger"


@dataclasses.dataclass
class Box:
    caption: str
    text: str


@dataclasses.dataclass
class Crash:
    program: str               # the Windows path of the program that crashed
    pid: int                   # its Windows process id


def read_boxes(prefix):
    """(caption, text) of every message box on a prefix's desktop, read
    from the windows themselves by a Windows program of ours."""
    # Run from its place under build/ (drive Z:), so that it leaves
    # nothing in the prefix that a test might see.
    out = prefix.wine(prefix.to_windows(build_tool("boxtext")), timeout=20).stdout.decode()
    boxes = []
    for line in out.splitlines():
        fields = line.split(" ")
        if len(fields) == 2:
            caption, text = (b"" if f == "-" else bytes.fromhex(f) for f in fields)
            boxes.append(Box(caption.decode("utf-8", "replace"), text.decode("utf-8", "replace")))
    return boxes


def _process_prefix(pid, cache):
    """The WINEPREFIX that process pid was started with, or None."""
    if pid not in cache:
        try:
            environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
        except OSError:
            return None       # gone already; ask again next time
        cache[pid] = next((e[len(b"WINEPREFIX="):].decode(errors="surrogateescape")
                           for e in environ if e.startswith(b"WINEPREFIX=")), None)
    return cache[pid]


def _program_name(pid):
    """The file name of the program that Linux process pid runs, lower case."""
    try:
        program = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0]
    except OSError:
        return ""
    return program.decode(errors="replace").replace("\\", "/").rsplit("/", 1)[-1].lower()


@dataclasses.dataclass
class _Window:
    seen: float
    box: Box = None
    other: bool = False  # a window that is no box (see BoxWatcher's not_boxes)
    last_key: float = float("-inf")
    last_focus: float = float("-inf")


class BoxWatcher:
    """Finds a prefix's visible windows while a program runs, takes each
    new one for a message box, and dismisses it with Return.

    The key goes through XTEST to the focused window, and only while the box
    holds the focus: a key sent straight to a window (XSendEvent) is often
    lost while the box is new, and one that arrives late makes Wine press
    Return again in the next box, which then closes before anyone sees it.
    A box that still shows a second after its key gets another. Windows
    named in not_boxes, and the stub's progress window (its size, and no
    message box traced for it), are left alone: a run that takes more than a
    second shows that window, on a slow machine any run may."""

    # The progress window's outer size (src/core/ProgressWindow.cpp).
    PROGRESS_WINDOW = (420, 112)

    RESEND = 1.0
    FOCUS_WAIT = 1.0

    def __init__(self, prefix, stderr_path, on_box, dismiss, not_boxes=()):
        self.prefix = prefix
        self.not_boxes = set(not_boxes)
        self.stderr_path = stderr_path
        self.on_box = on_box
        self.dismiss = dismiss
        self.boxes = []            # Box, in order of appearance
        self.windows = {}          # X window id -> _Window
        self.pids = {}             # X window id -> pid, or None
        self.prefixes = {}         # pid -> WINEPREFIX
        self.debugger = set()      # X window ids of Wine's debugger
        self.programs = {}         # X window id -> program name of its process
        self.debugger_windows = [] # Crash, for each of them

    def _xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.prefix.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10)

    def _own_windows(self):
        found = self._xdotool("search", "--onlyvisible", "--name", "").stdout.split()
        own = []
        for w in (x.decode() for x in found):
            if self.pids.get(w) is None:     # Wine may set _NET_WM_PID after mapping
                pid = self._xdotool("getwindowpid", w).stdout.strip()
                self.pids[w] = int(pid) if pid.isdigit() else None
            pid = self.pids[w]
            if pid is None or _process_prefix(pid, self.prefixes) != str(self.prefix.path) \
                    or w in self.debugger:
                continue
            if w not in self.windows:
                program = self.programs.setdefault(w, _program_name(pid))
                if program in (DEBUGGER_PROGRAM, CONSOLE_PROGRAM):
                    # Never a box. The console's title may come later: asked
                    # on each poll until it is the debugger's.
                    name = self._xdotool("getwindowname", w).stdout.strip().decode(errors="replace")
                    if program == DEBUGGER_PROGRAM or name == DEBUGGER_TITLE:
                        self.debugger.add(w)
                        self.debugger_windows.append(
                            Crash(f"(unknown: Wine's debugger showed a window {name!r})", -1))
                    continue
            own.append(w)
        return own

    def poll(self):
        own = self._own_windows()
        if not own:
            return
        focus = self._xdotool("getwindowfocus").stdout.strip().decode()
        now = time.monotonic()
        for w in own:
            state = self.windows.setdefault(w, _Window(now))
            if state.other:
                continue
            if state.box is None and self._no_box(w):
                state.other = True
                continue
            focused = focus == w
            if state.box is None and (focused or now - state.seen > self.FOCUS_WAIT):
                # The caption is set during WM_INITDIALOG, after the window
                # exists; by the time the box has the focus it is there.
                name = self._xdotool("getwindowname", w).stdout.rstrip(b"\n")
                state.box = Box(name.decode("utf-8", "replace"), None)
                self._fill_text(state.box, len(self.boxes))
                self.boxes.append(state.box)
                if self.on_box:
                    self.on_box(state.box)
                    now = time.monotonic()
            if not self.dismiss or state.box is None:
                continue
            if focused:
                if now - state.last_key >= self.RESEND:
                    self._xdotool("key", "Return")
                    state.last_key = now
            elif now - state.last_focus >= self.FOCUS_WAIT and now - state.seen > self.FOCUS_WAIT:
                self._xdotool("windowfocus", w)
                state.last_focus = now

    def _no_box(self, w):
        if self.not_boxes:
            name = self._xdotool("getwindowname", w).stdout.rstrip(b"\n")
            if name.decode("utf-8", "replace") in self.not_boxes:
                return True
        shape = dict(line.split("=", 1) for line in
                     self._xdotool("getwindowgeometry", "--shell", w).stdout.decode().split()
                     if "=" in line)
        if (int(shape.get("WIDTH", 0)), int(shape.get("HEIGHT", 0))) != self.PROGRESS_WINDOW:
            return False
        # A box of that very size would have its trace written before it shows.
        traces = msgbox_traces(self.stderr_path.read_bytes().decode("utf-8", "replace"))
        return len(traces) <= len(self.boxes)

    def _fill_text(self, box, index):
        # The trace is written in WM_INITDIALOG, before the box shows.
        deadline = time.monotonic() + 2
        while True:
            traces = msgbox_traces(self.stderr_path.read_bytes().decode("utf-8", "replace"))
            if len(traces) > index or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        if len(traces) > index and not traces[index][1]:
            box.text = traces[index][0]
            return
        prefix_text = traces[index][0] if len(traces) > index else ""
        for candidate in read_boxes(self.prefix):
            if candidate.caption == box.caption and candidate.text.startswith(prefix_text):
                box.text = candidate.text
                return

    def finish(self, stderr):
        traces = msgbox_traces(stderr)
        for i, box in enumerate(self.boxes):
            if box.text is None and i < len(traces):
                box.text = traces[i][0] + ("..." if traces[i][1] else "")
        # A box that the log names but that never showed (no display, say)
        # still counts, without a caption.
        for text, truncated in traces[len(self.boxes):]:
            self.boxes.append(Box(None, text + ("..." if truncated else "")))
        return self.boxes
