#!/usr/bin/env python3
"""Benchmark: krylom_tools.expmv against scipy.sparse.linalg.expm_multiply.

    python3 bench/run.py --all          everything; writes bench/RESULTS.md and the plots
    python3 bench/run.py --suite [--only NAME ...] [--quick]
    python3 bench/run.py --scaling [--max-n N] | --threads | --memory
    python3 bench/run.py --report-only  the report again from bench/out/results.json

Sections: the suite (test matrices and generated operators at ||tA||_1 = 1,
1e2, 1e4; matched accuracy and tol = 1e-8), time against n (heat 2-D and
3-D, n = 1e2 .. 1e6, and 1e7 when the memory is there), time against threads
(heat n = 1e6) and peak memory. Results go to bench/out/ (results.json,
report.md, the plots); --all and --publish copy the report and plots into
bench/, keeping the marked sections the other benchmarks wrote into
RESULTS.md (bench/sections.py). The plots need matplotlib (pip install ".[bench]").
"""
import argparse
import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import measure  # noqa: E402
import native  # noqa: E402
import problems  # noqa: E402
import report  # noqa: E402
import sections  # noqa: E402

PLOTS = ("speedup.png", "time_vs_n.png", "threads.png")
BIG_N = 5 * 10 ** 6   # from this n on, fewer samples (a call takes seconds)
BIG_REPS = 3


def machine():
    cpu = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count()
    mem = measure.available_memory()
    return "%s, %d cores available, %s %s%s" % (
        cpu, cores, platform.system(), platform.release(),
        ", %.0f GB memory available at the start" % (mem / 1e9) if mem else "")


def code_version():
    try:
        head = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        branch = subprocess.run(["git", "-C", REPO, "rev-parse", "--abbrev-ref", "HEAD"], capture_output=True,
                                text=True).stdout.strip()
        return "commit %s on %s%s" % (head, branch, " with uncommitted changes" if dirty else "")
    except OSError:
        return "unknown"


class Quiet:
    """File descriptor 1 to /dev/null (the integrator may write there with C
    stdio), our own lines to the original standard output."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
        self.old = sys.stdout
        sys.stdout = os.fdopen(os.dup(self.saved), "w", buffering=1)
        return self

    def __exit__(self, *exc):
        sys.stdout.flush()
        sys.stdout.close()
        sys.stdout = self.old
        os.dup2(self.saved, 1)
        os.close(self.saved)


def limited_blas(threads):
    """A context that holds NumPy's BLAS to `threads` for the references
    (a shared machine), when threadpoolctl is there."""
    try:
        from threadpoolctl import threadpool_limits
        return threadpool_limits(limits=threads, user_api="blas")
    except ImportError:
        import contextlib
        return contextlib.nullcontext()


def line(r):
    c = r["configs"].get("matched") or {}
    u = r["configs"].get("user") or {}
    return "%-15s n=%-8d ||tA||=%-8.3g err %s/%.1e%s  expmv %-9s em %-9s x%s  (1e-8: x%s)" % (
        r["name"], r["n"], r["norm_tA"], "%.1e" % c["err"] if c.get("err") is not None else "fail",
        r["em"]["err"], "" if r["matched"] else " (!)", report.fmt_t(c.get("seconds")),
        report.fmt_t(r["em"]["seconds"]), "%.2f" % c["speedup"] if c.get("speedup") else "n/a",
        "%.2f" % u["speedup"] if u.get("speedup") else "n/a")


def measure_list(expmv, probs, args, cache_dir, notes, threads=None):
    out = []
    for p in probs:
        with limited_blas(4):
            p.reference(cache_dir)
        reps = args.reps if p.n < BIG_N else min(args.reps, BIG_REPS)
        try:
            r = measure.run_problem(expmv, p, reps, args.min_seconds, cache_dir, threads)
        except MemoryError as e:
            notes.append("%s n = %d: MemoryError (%s); skipped" % (p.name, p.n, e))
            print("%s n=%d: MemoryError, skipped" % (p.name, p.n))
            continue
        out.append(r)
        print(line(r), flush=True)
    return out


def scaling_list(max_n, notes):
    sizes = problems.scaling_sizes(max_n)
    avail = measure.available_memory()
    keep = []
    for d, k in sizes:
        n = k ** d
        # matrix twice (A and t*A), basis of 31 vectors and about ten more vectors
        need = 2 * (2 * d + 1) * n * 12 + 45 * n * 8
        if avail is not None and need * 2 > avail:
            notes.append("heat %d-D n = %d left out: needs about %.1f GB, %.1f GB available" % (
                d, n, need / 1e9, avail / 1e9))
            continue
        keep.append((d, k))
    return keep


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--all", action="store_true", help="every section, then publish")
    ap.add_argument("--suite", action="store_true", help="the problem suite")
    ap.add_argument("--scaling", action="store_true", help="time against n")
    ap.add_argument("--threads", action="store_true", help="time against threads, n = 1e6")
    ap.add_argument("--memory", action="store_true", help="peak memory, n = 1e6")
    ap.add_argument("--levers", action="store_true", help="the kernel levers timed alone (bench/levers.cpp)")
    ap.add_argument("--quick", action="store_true", help="||tA||_1 of 1 and 1e2, n <= 3000, scaling to 1e5")
    ap.add_argument("--only", nargs="*", help="problem names for the suite")
    ap.add_argument("--reps", type=int, default=5, help="samples per timing, best taken (default 5)")
    ap.add_argument("--min-seconds", type=float, default=0.02, help="least duration of one sample")
    ap.add_argument("--max-n", type=float, default=1e7, help="largest n for the scaling (default 1e7, "
                    "when the memory is there)")
    ap.add_argument("--thread-counts", default="1,2,4,8")
    ap.add_argument("--out", default=os.path.join(HERE, "out"), help="output directory")
    ap.add_argument("--publish", action="store_true", help="copy report and plots into bench/")
    ap.add_argument("--report-only", action="store_true", help="rewrite the report from results.json")
    ap.add_argument("--memory-child", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.memory_child:
        measure.memory_child(json.loads(args.memory_child))
        return
    os.makedirs(args.out, exist_ok=True)
    results_path = os.path.join(args.out, "results.json")
    if args.report_only:
        with open(results_path) as f:
            res = json.load(f)
        write(res, args)
        return
    if args.all:
        args.suite = args.scaling = args.threads = args.memory = args.levers = True
        args.publish = not args.quick
    if not (args.suite or args.scaling or args.threads or args.memory or args.levers):
        ap.error("name a section (--suite, --scaling, --threads, --memory, --levers) or --all")
    if args.quick:
        args.reps = min(args.reps, 3)
        args.max_n = min(args.max_n, 1e5)
    cache_dir = os.path.join(args.out, "cache")
    notes = []
    cmd = "python3 bench/run.py " + " ".join(sys.argv[1:])
    started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
    load_before = measure.loadavg()
    t0 = time.perf_counter()
    warnings.filterwarnings("ignore", category=RuntimeWarning, message=".*step limit.*")
    expmv = measure.Expmv()
    res = dict(meta={})
    with Quiet():
        if args.suite:
            grid = problems.NORM_GRID[:2] if args.quick else problems.NORM_GRID
            with limited_blas(4):
                probs = problems.suite(grid, notes)
            if args.quick:
                probs = [p for p in probs if p.n <= 3000]
            if args.only:
                probs = [p for p in probs if p.name in args.only]
            if not probs:
                print("no problem left to run (--only %s)" % " ".join(args.only or []), file=sys.stderr)
                sys.exit(2)
            res["suite"] = measure_list(expmv, probs, args, cache_dir, notes)
        if args.scaling:
            probs = [problems.scaling_problem(d, k) for d, k in scaling_list(args.max_n, notes)]
            res["scaling"] = measure_list(expmv, probs, args, cache_dir, notes, threads=1)
        big = problems.scaling_problem(2, 1000) if (args.threads or args.memory) else None
        kw = None
        if big is not None:
            done = [r for r in res.get("scaling", []) if r["name"] == "heat2d" and r["n"] == big.n]
            if done and done[0]["configs"].get("matched"):
                kw = {"tol": done[0]["configs"]["matched"]["kw"]["tol"]}
                em_time = done[0]["em"]["seconds"]
            else:
                r = measure_list(expmv, [big], args, cache_dir, notes, threads=1)
                kw = {"tol": r[0]["configs"]["matched"]["kw"]["tol"]} if r else {}
                em_time = r[0]["em"]["seconds"] if r else None
        if args.threads:
            counts = [int(x) for x in args.thread_counts.split(",")]
            cores = len(os.sched_getaffinity(0))
            counts = [k for k in counts if k <= cores]
            th = measure.thread_scaling(expmv, big, kw, counts, args.reps, args.min_seconds)
            if th is None:
                notes.append("expmv takes no threads= argument: time against threads not measured")
            else:
                res["threads"], res["threads_kw"], res["threads_em"] = th, kw, em_time
                for row in th:
                    print("threads=%d %s identical=%s" % (row["threads"], report.fmt_t(row["seconds"]),
                                                          row["identical"]))
        if args.memory:
            runner = [sys.executable, os.path.abspath(__file__), "--memory-child"]
            res["memory"] = []
            for d, k in ((2, 1000),):
                mkw = dict(kw or {})
                if expmv.supports("threads"):
                    mkw["threads"] = 1
                row = measure.memory(dict(d=d, k=k, kw=mkw), runner)
                res["memory"].append(row)
                print("memory: %s" % row)
    if args.levers:
        exe = native.build(args.out)
        if exe:
            cores = len(os.sched_getaffinity(0))
            counts = ",".join(x for x in args.thread_counts.split(",") if int(x) <= cores)
            res["levers"] = []
            for K in ((100, 1000) if not args.quick else (100,)):
                row = native.run(exe, [K, 30, max(args.reps, 5), counts])
                if row:
                    res["levers"].append(row)
                    print("levers K=%d: %s" % (K, row))
    res["meta"] = dict(
        started=started, machine=machine(), python=measure.python_info(), code=code_version(),
        load_before="%.2f %.2f %.2f" % load_before, load_after="%.2f %.2f %.2f" % measure.loadavg(),
        command=cmd, elapsed=time.perf_counter() - t0, reps=args.reps, min_seconds=args.min_seconds,
        expmv=expmv.describe(), notes=notes)
    with open(results_path, "w") as f:
        json.dump(res, f, indent=1, default=str)
    write(res, args)


def write(res, args):
    text = report.make(res)
    md = os.path.join(args.out, "report.md")
    with open(md, "w") as f:
        f.write(text)
    made = report.plots(res, args.out)
    print("report: %s; plots: %s" % (md, ", ".join(made) or "none (no matplotlib)"))
    if args.publish:
        # the marked sections other benchmarks wrote stay as they are
        sections.publish(text, os.path.join(HERE, "RESULTS.md"))
        for name in made:
            shutil.copy(os.path.join(args.out, name), os.path.join(HERE, name))
        print("published to %s" % HERE)


if __name__ == "__main__":
    main()
