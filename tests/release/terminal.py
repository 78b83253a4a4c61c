"""A tool run with its stderr on a terminal of its own, for the tests of the
progress lines that show only there."""

import os
import subprocess
import tempfile
import threading


def run_on_terminal(command):
    """Runs command with stderr on a new pseudo-terminal and stdout to a file;
    returns the finished process, what stdout got and what the terminal saw."""
    controller, terminal = os.openpty()
    seen = bytearray()

    def read_terminal():
        # Read as it comes: a full terminal would hold the tool up.
        while True:
            try:
                chunk = os.read(controller, 65536)
            except OSError:  # the terminal's other side has closed
                return
            if not chunk:
                return
            seen.extend(chunk)

    reader = threading.Thread(target=read_terminal)
    reader.start()
    try:
        with tempfile.TemporaryFile() as out:
            shown = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=terminal,
                                   check=False)
            out.seek(0)
            stdout = out.read()
    finally:
        os.close(terminal)
        reader.join()
        os.close(controller)
    return shown, stdout, bytes(seen)
