"""Measurement: krylom_tools.expmv against scipy.sparse.linalg.expm_multiply.

Both are called as their users call them: expm_multiply(t*A, v) with t*A a
CSR matrix prepared once, in the data's own type; expmv(A, v, t, ...) on the
same CSR matrix. Times are the best of `reps` samples, the tools alternating
within one process (the order reversed every other round); a sample repeats
a call until it lasts about `min_seconds`, so that short calls are not
dominated by the clock.

Accuracy is the relative 2-norm error against the problem's reference. The
headline rule: expmv matches when its error is at most
max(2 * err_expm_multiply, 1e-14); its tol is the largest of a ladder
(factors of sqrt(10) from 1e4 times that target, at most 1e-4, down to
TOL_MIN) that
matches. When no rung matches, the most accurate rung stands, flagged.
"""
import dataclasses
import gc
import inspect
import json
import math
import os
import subprocess
import time
import warnings

import numpy as np
from scipy.sparse.linalg import expm_multiply

TOL_MIN = 2.3e-16
MATCH_FLOOR = 1e-14
USER_TOL = 1e-8
MANY_STEPS = 10 ** 6     # max_steps for a run that hit the default step budget


def rel_err(w, ref):
    return float(np.linalg.norm(w - ref) / np.linalg.norm(ref))


def match_target(err_em):
    return max(2.0 * err_em, MATCH_FLOOR)


class Expmv:
    """krylom_tools.expmv, with the keywords this version of it takes."""

    def __init__(self):
        import krylom_tools

        self.module = krylom_tools
        self.fn = krylom_tools.expmv
        sig = inspect.signature(self.fn)
        self.defaults = {k: p.default for k, p in sig.parameters.items()
                         if p.default is not inspect.Parameter.empty}

    def supports(self, name):
        return name in self.defaults

    def normalise(self, kw):
        """kw with expmv's defaults filled in: two configurations are the same
        run when these agree."""
        full = dict(self.defaults)
        full.update(kw)
        return tuple(sorted((k, repr(v)) for k, v in full.items()))

    def __call__(self, A, v, t, **kw):
        """(w, stats, warnings) of one call."""
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            w, info = self.fn(A, v, t, **kw)
        return w, stats_of(info), [str(c.message) for c in caught]

    def describe(self):
        sig = inspect.signature(self.fn)
        return "krylom_tools.expmv%s from %s" % (sig, os.path.dirname(self.module.__file__))


def stats_of(info):
    """The scalar fields of an expmv Info record."""
    out = {}
    if dataclasses.is_dataclass(info):
        items = ((f.name, getattr(info, f.name)) for f in dataclasses.fields(info))
    else:
        items = vars(info).items()
    for k, val in items:
        if isinstance(val, (bool, int, float, str)) or val is None:
            out[k] = val
        elif isinstance(val, np.generic):
            out[k] = val.item()
    return out


def hit_step_limit(stats, caught):
    return bool(stats.get("step_limit")) or any("step limit" in c for c in caught)


# --------------------------------------------------------------------------
# Timing

def alternate(fns, reps, min_seconds):
    """{name: best seconds per call}, {name: all samples}: the callables in
    fns timed in turns, `reps` rounds, the order reversed every other round."""
    counts = {}
    for name, fn in fns.items():
        t0 = time.perf_counter()
        fn()
        dt = time.perf_counter() - t0
        counts[name] = max(1, int(math.ceil(min_seconds / max(dt, 1e-9))))
    samples = {name: [] for name in fns}
    order = list(fns)
    for r in range(reps):
        for name in (order if r % 2 == 0 else order[::-1]):
            fn, k = fns[name], counts[name]
            gc.collect()
            t0 = time.perf_counter()
            for _ in range(k):
                fn()
            samples[name].append((time.perf_counter() - t0) / k)
    return {name: min(s) for name, s in samples.items()}, samples


# --------------------------------------------------------------------------
# The tol ladder

def ladder(start):
    tol = start
    while tol > TOL_MIN:
        yield tol
        tol = tol / math.sqrt(10.0)
    yield TOL_MIN


def run_config(expmv, p, ref, kw):
    """One expmv call at kw: dict with kw (step budget raised when the
    default one was hit and expmv lets us), error, stats, warnings."""
    kw = dict(kw)
    try:
        w, stats, caught = expmv(p.A, p.v, p.t, **kw)
        if hit_step_limit(stats, caught) and expmv.supports("max_steps"):
            kw["max_steps"] = MANY_STEPS
            w, stats, caught = expmv(p.A, p.v, p.t, **kw)
    except (ValueError, MemoryError) as e:
        return dict(kw=kw, err=None, failed="%s: %s" % (type(e).__name__, e))
    return dict(kw=kw, err=rel_err(w, ref), stats=stats, warnings=sorted(set(caught)),
                dtype=str(np.asarray(w).dtype), step_limit=hit_step_limit(stats, caught))


def find_matching_tol(expmv, p, ref, target, stall=8):
    """The largest tol on the ladder whose error is within target, else the
    most accurate rung; the ladder is given up after `stall` rungs (four
    decades) without a 1.5-fold gain, where the error has reached its floor
    (an error that keeps its value over a decade or two of tol, as a Krylov
    dimension chosen per step gives, is no floor). Returns (config, matched,
    rungs)."""
    rungs, best = [], None
    since_better = 0
    for tol in ladder(min(1e-4, 1e4 * target)):
        c = run_config(expmv, p, ref, {"tol": tol})
        rungs.append((tol, c.get("err")))
        if c.get("err") is None:
            continue
        if c["err"] <= target:
            return c, True, rungs
        if best is None or c["err"] < best["err"] / 1.5:
            best, since_better = c, 0
        else:
            since_better += 1
            if c["err"] < best["err"]:
                best = c
            if since_better >= stall:
                break
    return best, False, rungs


# --------------------------------------------------------------------------
# One problem

def run_problem(expmv, p, reps, min_seconds, cache_dir, threads=None):
    """Measure one problem: expm_multiply, expmv at matched accuracy, at the
    user's accuracy (tol = USER_TOL) and with its defaults."""
    ref, how = p.reference(cache_dir)
    tA = (p.t * p.A).tocsr()
    v = p.v

    def em():
        return expm_multiply(tA, v)

    w_em = em()
    err_em = rel_err(w_em, ref)
    target = match_target(err_em)
    extra = {"threads": threads} if threads and expmv.supports("threads") else {}

    matched, is_matched, rungs = find_matching_tol(expmv, p, ref, target)
    user = run_config(expmv, p, ref, dict(tol=USER_TOL, **extra))
    default = run_config(expmv, p, ref, dict(extra))
    if matched is not None and extra:
        matched = run_config(expmv, p, ref, dict(matched["kw"], **extra))

    configs = {"matched": matched, "user": user, "default": default}
    fns = {"expm_multiply": em}
    seen = {}
    for name, c in configs.items():
        if c is None or c.get("err") is None:
            continue
        key = expmv.normalise(c["kw"])
        if key in seen:
            c["same_as"] = seen[key]
            continue
        seen[key] = name
        fns[name] = (lambda kw: lambda: expmv.fn(p.A, v, p.t, **kw))(c["kw"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        best, samples = alternate(fns, reps, min_seconds)
    for name, c in configs.items():
        if c is None or c.get("err") is None:
            continue
        src = c.get("same_as", name)
        c["seconds"] = best[src]
        c["samples"] = samples[src]
        c["speedup"] = best["expm_multiply"] / best[src]
    return dict(
        name=p.name, family=p.family, source=p.source, n=p.n, nnz=int(p.A.nnz),
        dtype=str(p.A.dtype), v_dtype=str(v.dtype), t=p.t, norm_tA=p.norm_tA, ref=how,
        em=dict(err=err_em, seconds=best["expm_multiply"], samples=samples["expm_multiply"],
                dtype=str(np.asarray(w_em).dtype)),
        target=target, matched=is_matched, rungs=rungs, configs=configs)


# --------------------------------------------------------------------------
# Threads and memory

def thread_scaling(expmv, p, kw, counts, reps, min_seconds):
    """Times of expmv(**kw, threads=k) for k in counts, alternating, and
    whether every k gives the bits of threads=1."""
    if not expmv.supports("threads"):
        return None
    ws = {}
    for k in counts:
        w, _, _ = expmv(p.A, p.v, p.t, threads=k, **kw)
        ws[k] = np.asarray(w)
    fns = {k: (lambda k: lambda: expmv.fn(p.A, p.v, p.t, threads=k, **kw))(k) for k in counts}
    best, samples = alternate(fns, reps, min_seconds)
    base = ws[counts[0]]
    return [dict(threads=k, seconds=best[k], samples=samples[k],
                 identical=bool(np.array_equal(ws[k].view(np.uint8), base.view(np.uint8))))
            for k in counts]


def _status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return None


def memory_child(case):
    """Runs in a fresh process: peak resident memory added by one expmv call
    on a scaling problem (case: d, k, kw). Printed as JSON."""
    import problems

    p = problems.scaling_problem(case["d"], case["k"])
    expmv = Expmv()
    kw = case.get("kw", {})
    # a small call first, so that lazily loaded code and buffers count as baseline
    small = problems.scaling_problem(case["d"], 5)
    expmv(small.A, small.v, small.t, **kw)
    gc.collect()
    before = _status("VmRSS")
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")   # resets the peak resident set size
        reset = True
    except OSError:
        reset = False
    w, stats, _ = expmv(p.A, p.v, p.t, **kw)
    peak = _status("VmHWM")
    itemsize = np.dtype(np.asarray(w).dtype).itemsize
    m = stats.get("m") or stats.get("krylov_dim")
    print(json.dumps(dict(n=p.n, peak_extra=peak - before if reset else None, rss_before=before,
                          itemsize=itemsize, m=m, workspace_bytes=stats.get("workspace_bytes"),
                          basis_bytes=p.n * (m + 1) * itemsize if m else None,
                          output_bytes=p.n * itemsize)))


def memory(case, runner):
    """memory_child(case) in a fresh interpreter (runner: the command line
    prefix that reaches it)."""
    out = subprocess.run(runner + [json.dumps(case)], capture_output=True, text=True, timeout=1800)
    if out.returncode != 0:
        return dict(failed=out.stderr.strip().splitlines()[-1:] or ["exit %d" % out.returncode])
    return json.loads(out.stdout.strip().splitlines()[-1])


def loadavg():
    return tuple(round(x, 2) for x in os.getloadavg())


def available_memory():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def python_info():
    import platform

    import scipy

    return "Python %s, NumPy %s, SciPy %s" % (platform.python_version(), np.__version__, scipy.__version__)
