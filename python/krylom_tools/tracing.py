"""Trace capture: the krylom module's integrator writes its trace with C stdio
to file descriptor 1; `capture_fd1` collects it and `parse_trace` reads the
accepted steps back. The engine hands its steps over as records instead;
`format_steps` writes them as the same acceptance lines."""
from __future__ import annotations

import contextlib
import ctypes
import math
import os
import re
import sys
import tempfile
from typing import Iterable, Iterator, List, Optional, Tuple

from .records import Step

__all__ = ["capture_fd1", "format_steps", "parse_trace", "steps_from_records"]


@contextlib.contextmanager
def capture_fd1() -> Iterator[List[str]]:
    """Redirect the process's file descriptor 1 into a temporary file; the
    captured text is appended to the yielded list on exit."""
    out: List[str] = []
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with tempfile.TemporaryFile() as tmp:
            os.dup2(tmp.fileno(), 1)
            try:
                yield out
            finally:
                _flush_c_stdout()
                os.dup2(saved, 1)
            tmp.seek(0)
            out.append(tmp.read().decode("utf-8", "replace"))
    finally:
        os.close(saved)


def _flush_c_stdout() -> None:
    try:
        ctypes.CDLL(None).fflush(None)
    except (OSError, AttributeError):  # not a POSIX libc: nothing buffered to lose
        pass


_ACCEPT = re.compile(r"^integration (\d+) -+$")
_FIELD = re.compile(r"^(scale-square|step_size|err_loc  |next_step) = (\S+)$")


def parse_trace(text: str, t_start: float, sign: float) -> Tuple[Step, ...]:
    """Accepted steps of one integrator call, from its trace lines.

    An acceptance is the line "integration <k> ---..." followed by the four
    lines scale-square, step_size, err_loc and next_step; rejection and
    breakdown lines before it belong to that step.
    """
    steps = []
    rejections, breakdown = 0, False
    t = t_start
    fields: Optional[dict] = None
    for line in text.splitlines():
        match = _ACCEPT.match(line)
        if match:
            fields = {"index": int(match.group(1))}
            continue
        match = _FIELD.match(line)
        if match and fields is not None:
            key, value = match.groups()
            fields[key] = int(value) if key == "scale-square" else float(value)
            if len(fields) == 5:
                t += sign * fields["step_size"]
                steps.append(Step(index=fields["index"], t=t, step_size=fields["step_size"],
                                  err_loc=fields["err_loc  "], next_step=fields["next_step"],
                                  squarings=fields["scale-square"], rejections=rejections,
                                  breakdown=breakdown))
                fields, rejections, breakdown = None, 0, False
        elif line.startswith("stepsize rejected, stepping down to:"):
            rejections += 1
        elif line.startswith("happy breakdown: mbrkdwn ="):
            breakdown = True
    return tuple(steps)


def steps_from_records(records: Iterable[tuple], t_start: float, first_index: int = 1) -> Tuple[Step, ...]:
    """Steps from the engine's records (t, step_size, err_loc, next_step,
    squarings, rejections, breakdown), t being the signed time at the end of
    the step relative to the start of the run."""
    return tuple(Step(index=first_index + k, t=t_start + float(r[0]), step_size=float(r[1]),
                      err_loc=float(r[2]), next_step=float(r[3]), squarings=int(r[4]),
                      rejections=int(r[5]), breakdown=bool(r[6]))
                 for k, r in enumerate(records))


def _real(x: float) -> str:
    # the shortest of %.15g, %.16g, %.17g that reads back to the same double
    if not math.isfinite(x):
        return repr(x)
    for digits in (15, 16, 17):
        text = "%.*g" % (digits, x)
        if float(text) == x:
            return text
    return "%.17g" % x


def format_steps(steps: Iterable[Step]) -> str:
    """The acceptance lines of the integrator's trace for these steps."""
    lines = []
    for s in steps:
        lines += ["integration %d ---------------------------------" % s.index,
                  "scale-square = %d" % s.squarings,
                  "step_size = %s" % _real(s.step_size),
                  "err_loc   = %s" % _real(s.err_loc),
                  "next_step = %s" % _real(s.next_step)]
    return "".join(line + "\n" for line in lines)
