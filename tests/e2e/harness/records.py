"""What the programs under test leave behind: the probe installer's
records, the lines other test programs append to a file, and the copy's own
folder in the paths they record."""

import re
import time
from pathlib import Path

# The copy's own folder: 16 hexadecimal digits drawn at random for each run.
OWN_FOLDER = re.compile(r"\\[0-9A-F]{16}(?=\\)")


def without_own_folder(text):
    """text with the first of the copy's own folders in it taken out: the
    path or command line as it would read with the copy in the folder above."""
    return OWN_FOLDER.sub("", text, count=1)


def own_folder_of(path):
    """The copy's own folder in a path, or None."""
    match = OWN_FOLDER.search(path)
    return path[:match.end()] if match else None


def read_probe(path):
    """The records that tests/e2e/probe appended to path, oldest first, each
    a dict of command_line, current_folder, module_path, their wide forms
    command_line_w, current_folder_w, module_path_w and, once the probe was
    about to exit, ended. Values are str decoded from cp1252, the wide forms
    from UTF-8. A line the probe is still writing (no newline yet) is left
    for the next read."""
    records = []
    try:
        data = Path(path).read_bytes()
    except FileNotFoundError:
        return records
    for raw in data.split(b"\n")[:-1]:
        key, sep, value = raw.partition(b"=")
        if not sep:
            continue
        key = key.decode("ascii", "replace")
        value = value.decode("utf-8" if key.endswith("_w") else "cp1252", "replace")
        if key == "command_line" or not records:
            records.append({})
        records[-1][key] = value
    return records


def read_lines(path):
    """The whole lines of a file another program appends to; [] if missing."""
    try:
        return path.read_bytes().decode("cp1252").split("\n")[:-1]
    except FileNotFoundError:
        return []


def wait_until(condition, timeout=10.0, interval=0.05):
    """Polls condition() until it gives a true value, which it returns; None
    after timeout seconds. For what a program started by the one under test
    does after that has ended (an installer in detached mode, say)."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value or None
        time.sleep(interval)

