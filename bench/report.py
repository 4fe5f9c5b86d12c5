"""Report: bench/RESULTS.md and the plots, from the measured results (a dict
as saved in results.json by run.py)."""
import os

import numpy as np

from measure import MATCH_FLOOR, USER_TOL

TARGET_MEDIAN = 3.0
TARGET_WORST = 1.0
TARGET_HEAT = 2.0
TARGET_THREADS = 0.6
TARGET_MEMORY = 1.5


def fmt_t(s):
    if s is None:
        return "n/a"
    if s < 1e-3:
        return "%.1f µs" % (s * 1e6)
    if s < 1:
        return "%.2f ms" % (s * 1e3)
    return "%.2f s" % s


def fmt_bytes(b):
    if b is None:
        return "n/a"
    for unit, f in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if abs(b) >= f:
            return "%.1f %s" % (b / f, unit)
    return "%d B" % b


def kw_text(kw):
    return ", ".join("%s=%s" % (k, ("%.2g" % v) if isinstance(v, float) else v) for k, v in kw.items()) \
        or "defaults"


def operator_of(r):
    return r["source"].split(" with ")[0] if r["family"] == "matrices" else "generated"


def headline(results):
    """Speed-ups at matched accuracy (the most accurate setting where not
    matched), with the summary figures."""
    rows = [r for r in results if r["configs"].get("matched") and r["configs"]["matched"].get("speedup")]
    if not rows:
        return None
    sp = np.array([r["configs"]["matched"]["speedup"] for r in rows])
    worst = rows[int(np.argmin(sp))]
    return dict(count=len(rows), median=float(np.median(sp)), worst=float(sp.min()), worst_row=worst,
                matched=sum(r["matched"] for r in rows), below1=int((sp < 1).sum()),
                matched_only=float(np.median([r["configs"]["matched"]["speedup"] for r in rows
                                              if r["matched"]])) if any(r["matched"] for r in rows)
                else None)


def user_summary(results):
    rows = [r for r in results if r["configs"].get("user") and r["configs"]["user"].get("speedup")]
    if not rows:
        return None
    sp = np.array([r["configs"]["user"]["speedup"] for r in rows])
    ok = sum(r["configs"]["user"]["err"] <= USER_TOL for r in rows)
    return dict(count=len(rows), median=float(np.median(sp)), worst=float(sp.min()),
                worst_row=rows[int(np.argmin(sp))], verified=ok)


def suite_table(results, L):
    L.append("| problem | operator | n | nnz | type | ‖tA‖₁ | tol | err expmv | err expm_multiply | matched "
             "| expmv | expm_multiply | speed-up | steps | products | defaults: err | defaults: speed-up |")
    L.append("|" + "---|" * 17)
    for r in results:
        c = r["configs"].get("matched")
        d = r["configs"].get("default") or {}
        if not c or c.get("err") is None:
            L.append("| %s | %s | %d | %d | %s | %.3g | – | failed: %s | %.1e | – | – | %s | – | – | – | – | – |"
                     % (r["name"], operator_of(r), r["n"], r["nnz"], r["dtype"], r["norm_tA"],
                        (c or {}).get("failed", "no run"), r["em"]["err"], fmt_t(r["em"]["seconds"])))
            continue
        st = c.get("stats", {})
        L.append("| %s | %s | %d | %d | %s | %.3g | %.2g | %.1e | %.1e | %s | %s | %s | %s | %s | %s | %s | %s |"
                 % (r["name"], operator_of(r), r["n"], r["nnz"], "real" if r["dtype"].startswith("float")
                    else "complex", r["norm_tA"], c["kw"].get("tol", float("nan")), c["err"], r["em"]["err"],
                    "yes" if r["matched"] else "**no (flagged)**", fmt_t(c.get("seconds")),
                    fmt_t(r["em"]["seconds"]), "%.2f" % c["speedup"] if c.get("speedup") else "n/a",
                    st.get("n_steps", "?"), st.get("n_products", "?"),
                    "%.1e" % d["err"] if d.get("err") is not None else "n/a",
                    "%.2f" % d["speedup"] if d.get("speedup") else "n/a"))


def reported_over_true(stats, err):
    """info.accuracy over the true error: below 1 the report was too low
    (n/a when either is missing or the true error is 0)."""
    acc = stats.get("accuracy")
    if acc is None or acc != acc or not err:
        return "n/a"
    return "%.2g" % (acc / err)


def user_table(results, L):
    L.append("| problem | n | ‖tA‖₁ | err expmv (tol = 1e-8) | ≤ 1e-8 | reported / true | err expm_multiply "
             "| expmv | expm_multiply | speed-up | steps | products |")
    L.append("|" + "---|" * 12)
    for r in results:
        c = r["configs"].get("user")
        if not c or c.get("err") is None:
            continue
        st = c.get("stats", {})
        L.append("| %s | %d | %.3g | %.1e | %s | %s | %.1e | %s | %s | %.2f | %s | %s |" % (
            r["name"], r["n"], r["norm_tA"], c["err"], "yes" if c["err"] <= USER_TOL else "**no**",
            reported_over_true(st, c["err"]), r["em"]["err"], fmt_t(c["seconds"]), fmt_t(r["em"]["seconds"]), c["speedup"],
            st.get("n_steps", "?"), st.get("n_products", "?")))


def scaling_table(rows, L):
    L.append("| operator | n | nnz | tol | err expmv | err expm_multiply | matched | expmv | expm_multiply "
             "| speed-up | expmv tol = 1e-8 | speed-up at 1e-8 |")
    L.append("|" + "---|" * 12)
    for r in rows:
        c = r["configs"].get("matched") or {}
        u = r["configs"].get("user") or {}
        L.append("| %s | %d | %d | %s | %s | %.1e | %s | %s | %s | %s | %s | %s |" % (
            r["name"], r["n"], r["nnz"], "%.2g" % c["kw"]["tol"] if c.get("kw") else "–",
            "%.1e" % c["err"] if c.get("err") is not None else "n/a", r["em"]["err"],
            "yes" if r["matched"] else "**no**", fmt_t(c.get("seconds")), fmt_t(r["em"]["seconds"]),
            "%.2f" % c["speedup"] if c.get("speedup") else "n/a", fmt_t(u.get("seconds")),
            "%.2f" % u["speedup"] if u.get("speedup") else "n/a"))


def levers_table(rows, L):
    L.append("## The kernel levers, timed alone")
    L.append("")
    L.append("`bench/levers.cpp` on the 2-D heat operator (real, 5 entries a row), a basis of m = 30 columns: "
             "one Lanczos column (product, the −β·u and −α·v updates, the dot, the norm, the scaling), one "
             "Arnoldi column j = 15 by modified Gram–Schmidt (no product) and the final combination w = V·y: "
             "with the serial OpenBLAS calls on whole vectors (LocalSpace, what n < 65536 runs on), on the "
             "engine's row-blocked space (BlockedSpace: the same calls per block of 8192 entries, what n ≥ 65536 "
             "runs on) and fused into fewer passes over the same blocks: for the Lanczos column the engine's own "
             "two passes with a CSR matrix (the update and the dot in the product's pass, the norm in the "
             "update's pass, BLAS per block: lanczos_passes.hpp), for Gram–Schmidt and the combination loops "
             "that the engine does not take, slower on one thread than the BLAS calls; a triad over two vectors "
             "as the memory floor of one pass. Best of the repetitions, per operation.")
    L.append("")
    threads = sorted({int(k.rsplit("_", 1)[1]) for r in rows for k in r if k.startswith("product_")})
    L.append("| n | operation | whole vectors (BLAS) | " + " | ".join("blocked, %d thr." % t for t in threads)
             + " | " + " | ".join("fused, %d thr." % t for t in threads) + " |")
    L.append("|" + "---|" * (3 + 2 * len(threads)))
    for r in rows:
        for label, blas, blocked, fused in (
                ("CSR product", None, "product", None),
                ("Lanczos column", "lanczos_blas", "lanczos_blocked", "lanczos_fused"),
                ("MGS column j = 15", "mgs_blas", "mgs_blocked", "mgs_fused"),
                ("w = V·y", "combine_gemv", "combine_blocked", "combine_fused"),
                ("triad (floor)", None, "stream", None)):
            L.append("| %d | %s | %s | %s | %s |" % (
                r["n"], label, fmt_t(r.get(blas)) if blas else "–",
                " | ".join(fmt_t(r.get("%s_%d" % (blocked, t))) for t in threads),
                " | ".join(fmt_t(r.get("%s_%d" % (fused, t))) if fused else "–" for t in threads)))
    L.append("")


def floor_lines(res, L):
    """Where the time of the n = 1e6 heat run goes: its counts times the
    kernel times measured alone (levers, n = 1e6), against its own time."""
    lev = [r for r in res.get("levers", []) if int(r["n"]) == 10 ** 6]
    heat = [r for r in res.get("scaling", []) if r["name"] == "heat2d" and r["n"] == 10 ** 6]
    if not lev or not heat or not (heat[0]["configs"].get("matched") or {}).get("stats"):
        return
    lv, c = lev[0], heat[0]["configs"]["matched"]
    st = c["stats"]
    m, products, steps = st.get("m") or 30, st.get("n_products", 0), st.get("n_steps", 0)
    columns = products - steps            # one product a step is the extra A*V(:, m+1)
    t_products = products * lv["product_1"]
    t_columns = columns * max(lv["lanczos_blocked_1"] - lv["product_1"], 0.0)
    t_combine = steps * lv["combine_blocked_1"] * (m + 1) / lv["m"]
    floor = t_products + t_columns + t_combine
    total = c["seconds"]
    L.append("## Where the time goes: heat, n = 10⁶, one thread")
    L.append("")
    L.append("The run's counts (%d steps, %d products, m = %d) times the kernels timed alone (`bench/levers.cpp`, "
             "n = 10⁶): products %s, the Lanczos vector work of %d columns %s, the final combinations %s; "
             "together %s against the run's %s (floor / run = %.2f; the vector work is counted at the blocked "
             "space's separate calls, an upper bound for the engine's two-pass column). The rest is the small exponentials, the "
             "workspace's first touch and expmv's own work in Python (norm, structure test, cost model). "
             "expm_multiply took %s: %.0f products' worth at the product time above." % (
                 steps, products, m, fmt_t(t_products), columns, fmt_t(t_columns), fmt_t(t_combine), fmt_t(floor),
                 fmt_t(total), floor / total, fmt_t(heat[0]["em"]["seconds"]),
                 heat[0]["em"]["seconds"] / lv["product_1"]))
    L.append("")


def target_lines(res, hl, L):
    def verdict(ok, short):
        return "met" if ok else "**missed** (%s)" % short

    if hl:
        L.append("- Median speed-up at matched accuracy, single thread: **%.2f×** (target ≥ %.0f×): %s."
                 % (hl["median"], TARGET_MEDIAN, verdict(hl["median"] >= TARGET_MEDIAN,
                                                         "%.0f%% short" % (100 * (1 - hl["median"] / TARGET_MEDIAN)))))
        w = hl["worst_row"]
        L.append("- Worst problem: **%.2f×** (%s, ‖tA‖₁ = %.3g; target ≥ 1×): %s; %d of %d problems below 1×."
                 % (hl["worst"], w["name"], w["norm_tA"], verdict(hl["worst"] >= TARGET_WORST,
                                                                 "%.0f%% short" % (100 * (1 - hl["worst"]))),
                    hl["below1"], hl["count"]))
        L.append("- Accuracy matched on **%d of %d** problems." % (hl["matched"], hl["count"]))
    heat = [r for r in res.get("scaling", []) if r["name"] == "heat2d" and r["n"] == 10 ** 6]
    if heat and (heat[0]["configs"].get("matched") or {}).get("speedup"):
        s = heat[0]["configs"]["matched"]["speedup"]
        L.append("- Heat, n = 10⁶, ‖tA‖₁ = 16, single thread: **%.2f×** (target ≥ %.0f×): %s."
                 % (s, TARGET_HEAT, verdict(s >= TARGET_HEAT, "%.0f%% short" % (100 * (1 - s / TARGET_HEAT)))))
    th = res.get("threads")
    if th:
        t1 = th[0]["seconds"]
        for row in th[1:]:
            k = row["threads"]
            if k > 4:
                continue
            gain = t1 / row["seconds"]
            L.append("- %d threads on heat n = 10⁶: **%.2f×** over one thread (target ≥ %.1f×): %s; bits %s."
                     % (k, gain, TARGET_THREADS * k, verdict(gain >= TARGET_THREADS * k,
                                                             "%.0f%% short" % (100 * (1 - gain / (TARGET_THREADS * k)))),
                        "identical to 1 thread" if row["identical"] else "**differ from 1 thread**"))
    else:
        L.append("- Threads: this expmv has no `threads=` argument; not measured.")
    for mrow in res.get("memory", []):
        if mrow.get("peak_extra") and mrow.get("basis_bytes"):
            ratio = mrow["peak_extra"] / mrow["basis_bytes"]
            L.append("- Peak memory, heat n = %d: %s added by the call against a basis n·(m+1) of %s "
                     "(m = %s): **%.2f×** (target ≤ %.1f×): %s." % (
                         mrow["n"], fmt_bytes(mrow["peak_extra"]), fmt_bytes(mrow["basis_bytes"]), mrow["m"],
                         ratio, TARGET_MEMORY, verdict(ratio <= TARGET_MEMORY, "%.0f%% over" % (100 * (ratio / TARGET_MEMORY - 1)))))


TARGET_BAND_USER, TARGET_BAND_MATCHED, TARGET_SUITE = 2.0, 1.4, 4.0


def band_lines(res, L):
    """The targets where most runs of a time integration live, 1 <= ||tA||_1
    <= 20 (the suite's rows and the time-against-n rows there), and the
    median over the whole suite."""
    def verdict(ok, short):
        return "met" if ok else "**missed** (%s)" % short

    rows = [r for r in res.get("suite", []) + res.get("scaling", []) if 1.0 <= r.get("norm_tA", 0.0) <= 20.0]
    for key, target, what in (("user", TARGET_BAND_USER, "at tol = 1e-8"),
                              ("matched", TARGET_BAND_MATCHED, "at matched accuracy")):
        sp = [r["configs"][key]["speedup"] for r in rows if (r["configs"].get(key) or {}).get("speedup")]
        if not sp:
            continue
        med, worst = float(np.median(sp)), float(np.min(sp))
        L.append("- ‖tA‖₁ in [1, 20] (%d problems), %s: median **%.2f×** (target ≥ %.1f×): %s; worst %.2f× "
                 "(target ≥ 1×): %s." % (len(sp), what, med, target,
                                         verdict(med >= target, "%.0f%% short" % (100 * (1 - med / target))),
                                         worst, verdict(worst >= 1.0, "%.0f%% short" % (100 * (1 - worst)))))
    suite = [r["configs"]["matched"]["speedup"] for r in res.get("suite", [])
             if (r["configs"].get("matched") or {}).get("speedup")]
    if suite:
        med = float(np.median(suite))
        L.append("- Whole suite at matched accuracy: median **%.2f×** (target ≥ %.0f×): %s."
                 % (med, TARGET_SUITE, verdict(med >= TARGET_SUITE, "%.0f%% short" % (100 * (1 - med / TARGET_SUITE)))))


def make(res):
    meta = res["meta"]
    L = ["# Benchmark: krylom_tools.expmv against scipy.sparse.linalg.expm_multiply", ""]
    L.append("Measured %s (UTC) on %s; %s. Code: %s." % (meta["started"], meta["machine"], meta["python"],
                                                      meta["code"]))
    L.append("Load average (1, 5, 15 min) before %s, after %s. Command: `%s` (%.0f s)." % (
        meta["load_before"], meta["load_after"], meta["command"], meta["elapsed"]))
    L.append("")
    L.append("Tool: %s." % meta["expmv"])
    L.append("")
    L.append("## Rule")
    L.append("")
    L.append("Each problem is w = exp(t·A)·v with A sparse. expm_multiply is called as its users call it, "
             "`expm_multiply(tA, v)` with tA = t·A a CSR matrix prepared once, in the data's own type (real "
             "when A and v are real); expmv as `expmv(A, v, t, tol=…)` on the same CSR matrix. One process; "
             "the calls alternate, each time is the best of %d samples, a sample repeating a call for at least "
             "%.0f ms. Errors are ‖w − w_ref‖₂/‖w_ref‖₂ against the reference named in the table." % (
                 meta["reps"], 1e3 * meta["min_seconds"]))
    L.append("")
    L.append("**A problem counts as matched when expmv's relative error is at most max(2·err_expm_multiply, "
             "%.0e).** expmv's tol is the largest of the ladder 10⁴·target (at most 1e-4), 10⁴·target/√10, … down to 2.3e-16 "
             "that matches. A problem expmv cannot match counts at the speed-up of its most accurate setting "
             "and is flagged, never dropped." % MATCH_FLOOR)
    L.append("")
    res_suite = res.get("suite", [])
    hl = headline(res_suite)
    L.append("## Against the targets")
    L.append("")
    target_lines(res, hl, L)
    band_lines(res, L)
    if hl and hl["matched_only"] is not None:
        L.append("- For information: the median over the matched problems alone is %.2f×." % hl["matched_only"])
    us = user_summary(res_suite)
    if us:
        L.append("- At a user's accuracy (tol = 1e-8 asked of expmv): median **%.2f×**, worst %.2f× (%s, ‖tA‖₁ = "
                 "%.3g); error ≤ 1e-8 verified on %d of %d." % (us["median"], us["worst"], us["worst_row"]["name"],
                                                                 us["worst_row"]["norm_tA"], us["verified"],
                                                                 us["count"]))
    L.append("")
    if res_suite:
        L.append("## Matched accuracy (headline)")
        L.append("")
        L.append("‖tA‖₁ on the grid 1, 10², 10⁴, capped where the solution would grow or decay by more than e³⁰. "
                 "References: dense `scipy.linalg.expm(t·A) @ v` for the test matrices, the Markov generator and "
                 "the random matrix (n ≤ 5300); exact for the separable generated operators (the orthonormal sine "
                 "transform diagonalises the Laplacians; the 1-D factor's eigenvectors or dense exponential for "
                 "the others). The last two columns: expmv with its defaults.")
        L.append("")
        suite_table(res_suite, L)
        L.append("")
        L.append("## A user's accuracy: tol = 1e-8")
        L.append("")
        L.append("expmv asked for tol = 1e-8, its error checked against the reference; expm_multiply as above "
                 "(it has no accuracy setting of its own).")
        L.append("")
        user_table(res_suite, L)
        L.append("")
    if res.get("scaling"):
        L.append("## Time against n: heat, ‖tA‖₁ = 16")
        L.append("")
        L.append("The 2-D and 3-D −Laplacian (unscaled stencil, ‖A‖₁ = 8 and 12), t = 2 and 4/3, a random real "
                 "start vector; exact reference by the sine transform; single thread; n ≥ 5·10⁶ best of 3 samples "
                 "(a call takes seconds). Plot: `time_vs_n.png`.")
        L.append("")
        scaling_table(res["scaling"], L)
        L.append("")
    if res.get("threads"):
        th = res["threads"]
        L.append("## Time against threads: heat 2-D, n = 10⁶, ‖tA‖₁ = 16")
        L.append("")
        L.append("expmv at the matched tol (%s); expm_multiply %s. Plot: `threads.png`." % (
            kw_text(res["threads_kw"]), fmt_t(res.get("threads_em"))))
        L.append("")
        L.append("| threads | expmv | over 1 thread | over expm_multiply | bits as 1 thread |")
        L.append("|---|---|---|---|---|")
        for row in th:
            L.append("| %d | %s | %.2f | %s | %s |" % (
                row["threads"], fmt_t(row["seconds"]), th[0]["seconds"] / row["seconds"],
                "%.2f" % (res["threads_em"] / row["seconds"]) if res.get("threads_em") else "n/a",
                "yes" if row["identical"] else "**no**"))
        L.append("")
    if res.get("memory"):
        L.append("## Peak memory")
        L.append("")
        L.append("Peak resident memory added by one expmv call (a fresh process; VmHWM reset before the call, "
                 "minus the resident size then), against the Krylov basis n·(m+1) values.")
        L.append("")
        L.append("| n | m | added peak | basis | ratio | output vector | workspace reported |")
        L.append("|---|---|---|---|---|---|---|")
        for mrow in res["memory"]:
            if mrow.get("failed"):
                L.append("| – | – | failed: %s | | | | |" % " ".join(mrow["failed"]))
                continue
            ratio = (mrow["peak_extra"] / mrow["basis_bytes"]) if mrow.get("peak_extra") and \
                mrow.get("basis_bytes") else None
            L.append("| %d | %s | %s | %s | %s | %s | %s |" % (
                mrow["n"], mrow["m"], fmt_bytes(mrow.get("peak_extra")), fmt_bytes(mrow.get("basis_bytes")),
                "%.2f" % ratio if ratio else "n/a", fmt_bytes(mrow.get("output_bytes")),
                fmt_bytes(mrow.get("workspace_bytes"))))
        L.append("")
    if res.get("levers"):
        levers_table(res["levers"], L)
    floor_lines(res, L)
    if res.get("floor"):
        L.append("## Where the time goes")
        L.append("")
        for line in res["floor"]:
            L.append(line)
        L.append("")
    if meta.get("notes"):
        L.append("## Notes")
        L.append("")
        for note in meta["notes"]:
            L.append("- " + note)
        L.append("")
    return "\n".join(L) + "\n"


# --------------------------------------------------------------------------
# Plots

def plots(res, out_dir):
    """Writes speedup.png, time_vs_n.png, threads.png; returns their names."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return []
    made = []
    suite = [r for r in res.get("suite", []) if (r["configs"].get("matched") or {}).get("speedup")]
    if suite:
        fig, ax = plt.subplots(figsize=(9, max(4, 0.22 * len(suite))))
        labels = ["%s  ‖tA‖₁=%.2g" % (r["name"], r["norm_tA"]) for r in suite]
        sp_ = [r["configs"]["matched"]["speedup"] for r in suite]
        colors = ["tab:blue" if r["matched"] else "tab:red" for r in suite]
        y = np.arange(len(suite))[::-1]
        ax.barh(y, sp_, color=colors)
        ax.set_yticks(y)
        ax.set_yticklabels(labels, fontsize=7)
        ax.set_xscale("log")
        ax.axvline(1, color="k", lw=0.8)
        ax.axvline(TARGET_MEDIAN, color="g", lw=0.8, ls="--")
        ax.set_xlabel("speed-up over expm_multiply at matched accuracy (red: not matched, most accurate setting)")
        fig.tight_layout()
        fig.savefig(os.path.join(out_dir, "speedup.png"), dpi=100)
        plt.close(fig)
        made.append("speedup.png")
    sc = res.get("scaling", [])
    if sc:
        fig, ax = plt.subplots(figsize=(7, 5))
        for d, mk in ((2, "o"), (3, "s")):
            rows = [r for r in sc if r["name"] == "heat%dd" % d and (r["configs"].get("matched") or {}).get("seconds")]
            if not rows:
                continue
            n = [r["n"] for r in rows]
            ax.plot(n, [r["configs"]["matched"]["seconds"] for r in rows], "-" + mk, color="tab:blue",
                    label="expmv, heat %d-D" % d)
            ax.plot(n, [r["em"]["seconds"] for r in rows], "--" + mk, color="tab:orange",
                    label="expm_multiply, heat %d-D" % d)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("n")
        ax.set_ylabel("seconds (best of samples, single thread)")
        ax.set_title("heat, ‖tA‖₁ = 16, matched accuracy")
        ax.legend(fontsize=8)
        ax.grid(True, which="both", alpha=0.3)
        fig.tight_layout()
        fig.savefig(os.path.join(out_dir, "time_vs_n.png"), dpi=100)
        plt.close(fig)
        made.append("time_vs_n.png")
    th = res.get("threads")
    if th:
        fig, ax = plt.subplots(figsize=(6, 4.5))
        k = [r["threads"] for r in th]
        ax.plot(k, [r["seconds"] for r in th], "-o", label="expmv")
        ax.plot(k, [th[0]["seconds"] / kk for kk in k], ":", color="gray", label="ideal")
        ax.plot(k, [th[0]["seconds"] / (TARGET_THREADS * kk) if kk > 1 else th[0]["seconds"] for kk in k], "--",
                color="g", label="target (0.6·k)")
        if res.get("threads_em"):
            ax.axhline(res["threads_em"], color="tab:orange", label="expm_multiply (one core)")
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks(k)
        ax.set_xticklabels([str(x) for x in k])
        ax.set_xlabel("threads")
        ax.set_ylabel("seconds")
        ax.set_title("heat 2-D, n = 10⁶, ‖tA‖₁ = 16")
        ax.legend(fontsize=8)
        fig.tight_layout()
        fig.savefig(os.path.join(out_dir, "threads.png"), dpi=100)
        plt.close(fig)
        made.append("threads.png")
    return made
