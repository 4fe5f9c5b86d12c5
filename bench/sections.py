"""What the stand-alone benchmarks share: one thread for the BLAS
(`one_thread`, called before NumPy is imported), the command line, the
header line of a measured section, and the marked sections of
bench/RESULTS.md.

A marked section is the text from ``<!-- name -->`` to ``<!-- /name -->``:
`write` puts one in place (appended when its markers are missing), and
`publish` gives a new report with every marked section of the old file
kept byte for byte, so that bench/run.py's report does not drop what the
other benchmarks wrote.
"""
import argparse
import datetime
import os
import platform
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "RESULTS.md")
_SECTION = re.compile(r"<!-- ([\w-]+) -->.*?<!-- /\1 -->", re.S)


def one_thread():
    """One BLAS thread (unless the environment says otherwise): OpenBLAS
    reads it when it is loaded, so before NumPy is imported."""
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


def parser(doc, reps):
    """The command line every benchmark takes: --reps (best of that many
    calls, default `reps`) and --write; a benchmark adds its own."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--reps", type=int, default=reps)
    ap.add_argument("--write", action="store_true")
    return ap


def machine():
    return platform.processor() or platform.machine()


def load():
    """The 1-minute load average (NaN where the system has none)."""
    return os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")


def commit():
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                              cwd=HERE).stdout.strip() or "?"
    except OSError:
        return "?"


def measured(seconds):
    """The section's header line: when, on what, with which versions and
    command it was measured, and the load at the end."""
    import numpy as np
    import scipy

    return ("Measured %s (UTC) on %s, Python %s, NumPy %s, SciPy %s; commit %s; `python3 %s` (%.0f s), "
            "one thread, load average %.1f at the end."
            % (datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M"), machine(),
               platform.python_version(), np.__version__, scipy.__version__, commit(),
               " ".join([os.path.relpath(os.path.abspath(sys.argv[0]), os.path.dirname(HERE))] + sys.argv[1:]),
               seconds, load()))


def section(name, lines):
    """The marked section `name` made of lines."""
    return "\n".join(["<!-- %s -->" % name] + list(lines) + ["<!-- /%s -->" % name])


def write(name, text, path=RESULTS):
    """Section `name` (text, with its markers) into the file at path: in
    place of the old one, else appended; the rest of the file unchanged."""
    begin, end = "<!-- %s -->" % name, "<!-- /%s -->" % name
    old = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
    if begin in old and end in old:
        new = old[:old.index(begin)] + text + old[old.index(end) + len(end):]
    else:
        new = old.rstrip("\n") + "\n\n" + text + "\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write(new)


def publish(report, path=RESULTS):
    """The file at path rewritten as report followed by every marked
    section the file held, each byte for byte, in their order."""
    old = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
    kept = [m.group(0) for m in _SECTION.finditer(old)]
    text = report if not kept else report.rstrip("\n") + "\n\n" + "\n\n".join(kept) + "\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
