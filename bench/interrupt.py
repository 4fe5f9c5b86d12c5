"""Ctrl-C latency of expmv on long steps, and the cost of the checks behind it.

latency: a child process runs expmv(A, v, t) on a problem of order n = k*k
whose steps last seconds (Schroedinger -i*H: complex Lanczos; 2-D heat: real
Lanczos; convection-diffusion: Arnoldi), t long enough that the run would
take far longer than the test. The parent sends SIGINT `delay` seconds after
the child announces the call and records the time from the signal to the
child's KeyboardInterrupt handler (the child's wall clock, the same machine)
and to the child's exit.

cost: _engine.run and expmv on small 2-D heat problems (n = 100 .. 10^4),
best of `reps` samples of a loop lasting about `min_seconds`: the per-call
time that the between-columns checks would add to.

    python bench/interrupt.py latency [--k 1000] [--repeat 3] [--delay 2.0]
    python bench/interrupt.py cost [--reps 15]
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, {here!r})
    import numpy as np
    import problems
    from krylom_tools import expmv
    kind, k = {kind!r}, {k}
    if kind == "schroedinger":
        A, v, _, _ = problems.schroedinger(k)
        t, kw = 1.0, dict(tol=1e-6)
    elif kind == "heat":
        A, v = problems.heat(k, 2)[:2]
        t, kw = 1e3, dict(tol=1e-10, method="lanczos")
    else:
        A, v = problems.convection_diffusion(k)[:2]
        t, kw = 1e3, dict(tol=1e-10, method="arnoldi")
    expmv(A, v, 1e-9, **kw)     # warm: first products, page faults, imports
    print("ready", flush=True)
    try:
        expmv(A, v, t, max_steps=10 ** 9, **kw)
    except KeyboardInterrupt:
        print("caught %.6f" % time.time(), flush=True)
        sys.exit(0)
    print("finished", flush=True)
    sys.exit(1)
""")


def latency_once(kind, k, delay):
    code = CHILD.format(here=HERE, kind=kind, k=k)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        line = proc.stdout.readline().strip()
        if line != "ready":
            raise RuntimeError("child said %r" % line)
        time.sleep(delay)
        sent = time.time()
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=120)
        exited = time.time()
    finally:
        proc.kill()
    caught = float(out.split()[1]) if out.startswith("caught") else float("nan")
    return {"to_keyboard_interrupt": caught - sent, "to_exit": exited - sent, "child": out.strip()}


def latency(args):
    rows = []
    for kind in args.kinds.split(","):
        for _ in range(args.repeat):
            r = latency_once(kind, args.k, args.delay)
            r.update(kind=kind, n=args.k * args.k)
            rows.append(r)
            print("%-13s n=%d  signal -> KeyboardInterrupt %.3f s, -> exit %.3f s"
                  % (kind, r["n"], r["to_keyboard_interrupt"], r["to_exit"]), flush=True)
    return rows


def best_of(fn, reps, min_seconds):
    fn()
    best = float("inf")
    for _ in range(reps):
        count, start = 0, time.perf_counter()
        while True:
            fn()
            count += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_seconds:
                break
        best = min(best, elapsed / count)
    return best


def cost(args):
    sys.path.insert(0, HERE)
    import numpy as np
    import problems
    from krylom_tools import _engine, expmv

    rows = []
    for k in (10, 32, 100):
        A, v = problems.heat(k, 2)[:2]
        A = A.tocsr()
        op = (A.indptr.astype(np.int64), A.indices, A.data)
        anorm = problems.norm1(A)
        cases = {
            "engine arnoldi m=30": lambda: _engine.run(op, v, 1.0, m=30, tol=1e-10, anorm=anorm),
            "engine lanczos m=30": lambda: _engine.run(op, v, 1.0, m=30, tol=1e-10, anorm=anorm,
                                                       basis="lanczos", shape="hermitian"),
            "expmv tol=1e-8": lambda: expmv(A, v, 1.0),
        }
        for name, fn in cases.items():
            sec = best_of(fn, args.reps, args.min_seconds)
            rows.append({"n": k * k, "case": name, "seconds": sec})
            print("n=%-6d %-22s %9.2f us" % (k * k, name, sec * 1e6), flush=True)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=("latency", "cost"))
    ap.add_argument("--k", type=int, default=1000)
    ap.add_argument("--kinds", default="schroedinger,heat,convection")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--delay", type=float, default=2.0)
    ap.add_argument("--reps", type=int, default=15)
    ap.add_argument("--min-seconds", type=float, default=0.05)
    ap.add_argument("--json", help="write the rows here")
    args = ap.parse_args()
    rows = latency(args) if args.what == "latency" else cost(args)
    print("load average %.1f %.1f %.1f" % os.getloadavg())
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
