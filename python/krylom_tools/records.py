"""Records of a run: `Step` (one accepted step), `RunStats` (what one run of
an integrator reports) and `Info` (the statistics of a call of `expmv`, with
`describe()` to say them in words)."""
from __future__ import annotations

import dataclasses
import math
from typing import Any, Dict, NamedTuple, Optional, Sequence, Tuple

# The rounding of a run over its path, in units of its floor 2**-52 ||A|| |t|:
# a product's rounding is up to (entries of the row) * 2**-52 |A| |w|, and at
# a steady state it is the same vector at every step, so it adds up.
ROUNDING = 8.0

__all__ = ["Info", "RunStats", "Step", "combine"]


@dataclasses.dataclass(frozen=True)
class Step:
    """One accepted step.

    Attributes
    ----------
    index : int
        Step number within its run (1-based).
    t : float
        Signed time at the end of the step.
    step_size : float
        Size of the accepted step.
    err_loc : float
        Recorded local error estimate of the step (never below the floor the
        integrator records).
    next_step : float
        Step size proposed for the following step.
    squarings : int
        Squarings done by the small exponential of the accepted attempt.
    rejections : int
        Step sizes rejected before this one was accepted.
    breakdown : bool
        True when the step began with a happy breakdown.

    See Also
    --------
    Info.steps : The steps of a run, recorded with ``expmv(..., trace=True)``.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp
    >>> from krylom_tools import expmv
    >>> A = sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(200, 200)) * 100
    >>> w, info = expmv(A, np.ones(200), 1.0, m=10, trace=True)
    >>> len(info.steps) == info.n_steps
    True
    >>> print("%.12g" % sum(s.step_size for s in info.steps))
    1
    >>> last = info.steps[-1]
    >>> last.index == info.n_steps, last.t
    (True, 1.0)
    """

    index: int
    t: float
    step_size: float
    err_loc: float
    next_step: float
    squarings: int
    rejections: int
    breakdown: bool


# (t, step_size, err_loc, next_step, squarings, rejections, breakdown) of one
# accepted step, t and the sizes signed and relative to the run's start
Record = Tuple[float, float, float, float, int, int, bool]


class RunStats(NamedTuple):
    """What one run of an integrator over one vector reports, in the caller's
    units of time: the engine's statistics (`from_engine`), the store's, or
    those of a result that needed no run. `n_runs` counts the integrations
    the result took (more than 1 where a check ran it again, their work
    summed); `steps` holds the accepted steps' records where they were
    collected; `amplification` is the engine's (the logarithm of how much
    more than w the steps grow other vectors; 0 where not measured). A named
    tuple, cheap to make once per run."""

    n_products: int
    n_exponentials: int
    n_squarings: int
    n_steps: int
    n_rejections: int
    breakdown: bool
    krylov_dim: int
    t_breakdown: float
    min_step: float
    max_step: float
    max_err: float
    sum_err: float
    t_reached: float
    step_limit: bool
    interrupted: bool
    peak_ratio: float
    final_ratio: float
    err_rel_max: float
    tol: float
    err_floor: float
    workspace_bytes: int
    range: int
    t_range: float
    n_runs: int
    steps: Tuple[Record, ...]
    amplification: float = 0.0

    @classmethod
    def from_engine(cls, s: Any, scale: float = 1.0) -> "RunStats":
        """The statistics of an engine's run (its Stats object) on A / scale
        with time scale times faster, in the units of A."""
        records = s.steps
        steps = tuple((r.t, r.step_size, r.err_loc, r.next_step, r.squarings, r.rejections, r.breakdown)
                      for r in records) if records else ()
        times = (s.t_reached, s.t_breakdown, s.min_step, s.max_step)
        if scale != 1.0:
            times = tuple(x / scale for x in times)
            steps = tuple((r[0] / scale, r[1] / scale, r[2], r[3] / scale) + r[4:] for r in steps)
        t_reached, t_breakdown, min_step, max_step = times
        # the fields in their order, without the keyword call's matching
        return tuple.__new__(cls, (
            s.n_products, s.n_exponentials, s.n_squarings, s.n_steps, s.n_rejections, s.breakdown,
            s.krylov_dim, t_breakdown, min_step, max_step, s.max_err, s.sum_err, t_reached,
            s.step_limit, s.interrupted, s.peak_ratio, s.final_ratio, s.err_rel_max, s.tol,
            s.err_floor, s.workspace_bytes, s.range, s.t_range, 1, steps, s.amplification))

    @classmethod
    def nothing_run(cls, t_reached: float, err_floor: float) -> "RunStats":
        """The statistics of a result that needed no integration."""
        return cls(n_products=0, n_exponentials=0, n_squarings=0, n_steps=0, n_rejections=0,
                   breakdown=False, krylov_dim=0, t_breakdown=0.0, min_step=0.0, max_step=0.0,
                   max_err=0.0, sum_err=0.0, t_reached=t_reached, step_limit=False, interrupted=False,
                   peak_ratio=1.0, final_ratio=1.0, err_rel_max=0.0, tol=0.0, err_floor=err_floor,
                   workspace_bytes=0, range=0, t_range=0.0, n_runs=1, steps=())


@dataclasses.dataclass(frozen=True)
class Info:
    """Read-only record of one call of `expmv`.

    Attributes
    ----------
    n_products : int
        Products A*x computed.
    n_exponentials : int
        Small exponentials computed, rejected attempts included.
    n_squarings : int
        Squarings summed over all small exponentials.
    n_steps : int
        Accepted steps.
    n_rejections : int
        Rejected step sizes.
    t_reached : float
        Signed time up to which w was integrated. Equals the requested
        (last) time unless the step budget or an interruption cut the run.
    step_limit : bool
        True when the step budget (`max_steps`) was spent before the last
        time was reached; w is then the result at `t_reached`.
    breakdown : bool
        True when the Krylov process found an invariant subspace (a happy
        breakdown); the rest of that interval was then done in one step.
    krylov_dim : int
        Krylov dimension in use at the end: the breakdown dimension, else m
        where every step takes m, or the largest dimension a step used where
        each step's basis ends as soon as its error estimate meets tol (the
        default when m is not given).
    t_breakdown : float or None
        Signed time at the start of the first step with a happy breakdown.
    min_step, max_step : float
        Smallest and largest accepted step size (0 when no step was taken).
    max_err, sum_err : float
        Largest and summed recorded local error estimate of the accepted
        steps, in the units of the error norm (`error`).
    m : int
        Largest Krylov dimension a step may use (0 for the dense method).
    anorm : float
        Norm estimate of A handed to the integrator.
    tol : float
        Requested accuracy.
    seconds : float
        Wall time of the call.
    steps : tuple of Step
        The accepted steps, in order; filled only with ``trace=True``.
    trace_text : str
        The steps as trace lines; filled only with ``trace=True``.
    intervals : tuple of Info
        For a sequence of times, one record per interval between consecutive
        times (this record holds the totals); empty for a single time. Each
        one's `accuracy` is at its time: for a stored A not normal by
        structure it holds the error carried from the earlier times as far
        as exp(dt A) may enlarge it against w (bounded by Gershgorin's discs
        of A's Hermitian part and by A's log-norms in the 1- and max-norm),
        and where that is above tol the time is run again from v (the work
        of both runs counted).
    method : str
        "arnoldi", "lanczos", "dense" or "exact" (nothing to integrate: t = 0,
        v = 0 or A @ v = 0, or n = 1).
    why : str
        Why that method and that m were chosen, in a few words.
    error : str
        The error norm: "relative" (tol bounds the error of w relative to
        ||w||) or "absolute" (tol bounds the local error per unit of time).
    accuracy : float
        Accuracy reached: the summed local error estimates relative to ||w||
        (for "relative": as the integrator measured them, or the difference
        found by the check described under `amplified`, and at least
        ``ROUNDING * floor``, 8 times the floor: the products' rounding,
        which adds up step after step where w is nearly steady; NaN when
        nothing was estimated, 0 for an exact result).
    floor : float
        The smallest tol accepted for this problem, relative to ||w|| as
        `accuracy` and `tol` (`smallest_tol`: the
        floor of the local error estimates summed over the whole time).
    at_floor : bool
        True when the error estimates sat at that floor, or at the
        ``ROUNDING * floor`` of `accuracy`, and the accuracy reached is above
        tol.
    max_steps : int
        Step budget of the call.
    memory : int
        Peak memory of the integrator's workspace in bytes (the basis and
        the small matrices; 0 for exact results).
    interrupted : bool
        True when a progress callback stopped the run.
    err_floor : float
        The least local error one step records, in the units of
        `Step.err_loc`, `max_err` and `sum_err`: relative to ||w|| for
        ``error="relative"``, as `floor` is (`floor` is about it times the
        number of steps it takes to cover the time at the largest step).
    amplified : bool
        True when the check of the result found it above tol: for A not
        normal by structure, where w decays or grows 100-fold or peaks 10
        times above its end, the interval is run again. Where w decays and
        tol is at most 1e-5, first at the relative tolerance 1e-2: its error
        over its summed local errors is the factor by which errors made along
        the way reach t, and the result stands, with `accuracy` 10 times that
        factor (at least the square root of the decay) times its summed
        errors, where that is within tol. Otherwise at tighter tolerances (or
        a smaller dimension), and `accuracy` is the difference of the last
        two results, what the run can vouch for.
    n_runs : int
        Integrations run for the result: 1 per interval and column (0 where
        nothing was integrated), more where that check ran an interval again.
    success : bool
        True when the end time was reached with the accuracy asked for (no
        step budget spent, no interruption, not held at the floor above tol,
        no amplification that keeps the run from vouching for tol).
    message : str
        How the run ended, in one sentence.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp
    >>> from krylom_tools import expmv
    >>> A = sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(200, 200))
    >>> w, info = expmv(A, np.ones(200), 1.0, tol=1e-10)
    >>> info.success, info.method, info.t_reached
    (True, 'lanczos', 1.0)
    >>> info.message
    'The end time was reached with the accuracy asked for.'
    >>> bool(info.accuracy <= info.tol)
    True
    """

    n_products: int
    n_exponentials: int
    n_squarings: int
    n_steps: int
    n_rejections: int
    t_reached: float
    step_limit: bool
    breakdown: bool
    krylov_dim: int
    t_breakdown: Optional[float]
    min_step: float
    max_step: float
    max_err: float
    sum_err: float
    m: int
    anorm: float
    tol: float
    seconds: float
    steps: Tuple[Step, ...] = ()
    trace_text: str = ""
    intervals: Tuple["Info", ...] = ()
    method: str = "arnoldi"
    why: str = ""
    error: str = "relative"
    accuracy: float = float("nan")
    floor: float = 0.0
    at_floor: bool = False
    max_steps: int = 0
    memory: int = 0
    interrupted: bool = False
    err_floor: float = 0.0
    amplified: bool = False
    n_runs: int = 1

    @classmethod
    def from_stats(cls, s: RunStats, *, t_from: float, dt: float, method: str, m: int, why: str,
                   anorm: float, tol: float, floor: float, error: str, max_steps: int,
                   seconds: float, accuracy_before: float = 0.0, norm_v: float = 1.0,
                   norm_w: float = 1.0, checked: float = math.nan, steps: Tuple[Step, ...] = (),
                   trace_text: str = "") -> "Info":
        """The record of one engine run over t_from .. t_from + dt from its
        statistics `s`, local or distributed alike. The accuracy reached is
        accuracy_before plus the run's summed local errors relative to
        ||w|| (for the absolute norm, sum_err * norm_v / norm_w, with norm_v
        and norm_w the norms of the start vector and of the result, or where
        w grows n_steps * err_rel_max if that is larger: NaN for a w of
        norm 0); for the relative norm it sits at the floor when it
        exceeds 1.2 tol after at least one step, and is never below `floor`
        (`vouched` raises it to what the caller is told).
        `checked`, the difference found by tighter runs (NaN when there were
        none), replaces the summed errors where it is larger, and an accuracy
        above 1.2 tol found so, not at the floor, is `amplified`."""
        reached = float(s.t_reached)
        interrupted = bool(s.interrupted)
        cut = bool(s.step_limit) and abs(reached) < abs(dt)
        if error == "relative":
            accuracy = accuracy_before + float(s.sum_err)
        else:
            # an absolute error made where w is small grows with w: relative to
            # ||w|| at its step it reaches t about as large, and the steps' sum
            # of those is at most n_steps times the largest
            accuracy = (accuracy_before + max(float(s.sum_err) * norm_v / norm_w,
                                              int(s.n_steps) * float(s.err_rel_max))
                        if norm_w > 0 else math.nan)
        at_floor = error == "relative" and accuracy > 1.2 * tol and s.n_steps > 0
        if error == "relative" and s.n_steps > 0:
            # at least the rounding of the products over the time, 2**-52 ||A|| |t|
            accuracy = max(accuracy, floor)
        amplified = False
        if checked == checked:
            # the a-posteriori estimate: what the run can vouch for
            accuracy = accuracy_before + max(checked, float(s.sum_err))
            amplified = not at_floor and accuracy > 1.2 * tol
        breakdown = bool(s.breakdown)
        # every field in order, set as the frozen __init__ would set them
        info = object.__new__(cls)
        info.__dict__.update(
            n_products=int(s.n_products), n_exponentials=int(s.n_exponentials),
            n_squarings=int(s.n_squarings), n_steps=int(s.n_steps),
            n_rejections=int(s.n_rejections),
            t_reached=t_from + reached if (cut or interrupted) else t_from + dt,
            step_limit=cut, breakdown=breakdown, krylov_dim=int(s.krylov_dim),
            t_breakdown=t_from + float(s.t_breakdown) if breakdown else None,
            min_step=float(s.min_step), max_step=float(s.max_step),
            max_err=float(s.max_err), sum_err=float(s.sum_err),
            m=m, anorm=anorm, tol=tol, seconds=seconds, steps=steps, trace_text=trace_text,
            intervals=(), method=method, why=why, error=error, accuracy=accuracy, floor=floor,
            at_floor=at_floor, max_steps=max_steps, memory=int(s.workspace_bytes),
            interrupted=interrupted, err_floor=float(s.err_floor), amplified=amplified,
            n_runs=int(s.n_runs))
        return info

    @property
    def success(self) -> bool:
        return not (self.step_limit or self.interrupted or self.at_floor or self.amplified)

    @property
    def message(self) -> str:
        if self.step_limit:
            return ("The step budget of %d steps was spent at t = %.6g, before the end time."
                    % (self.max_steps, self.t_reached))
        if self.interrupted:
            return "A progress callback stopped the run at t = %.6g." % self.t_reached
        if self.at_floor:
            return ("The end time was reached, but the accuracy reached (%.2g) is above tol = %.2g: "
                    "double precision limits this problem to about %.2g."
                    % (self.accuracy, self.tol, self.floor))
        if self.amplified:
            return ("The end time was reached, but the run can vouch for an accuracy of %.2g only, "
                    "above tol = %.2g." % (self.accuracy, self.tol))
        return "The end time was reached with the accuracy asked for."

    def describe(self) -> str:
        """The statistics in words, a few lines without trailing newline.

        Examples
        --------
        >>> import numpy as np, scipy.sparse as sp
        >>> from krylom_tools import expmv
        >>> A = sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(200, 200))
        >>> w, info = expmv(A, np.ones(200), 1.0, m=20)
        >>> print(info.describe())  # doctest: +ELLIPSIS
        krylom: ... steps (0 rejected step sizes), ... products with A, ... small exponentials,
                step sizes ... to ..., largest local error ..., summed local error ...
                method lanczos, m = 20 (Hermitian A detected; m given)
                accuracy reached ... relative to ||w|| (tol 1e-08)
        """
        lines = [
            "krylom: %d steps (%d rejected step sizes), %d products with A, %d small exponentials,"
            % (self.n_steps, self.n_rejections, self.n_products, self.n_exponentials),
            "        step sizes %.3g to %.3g, largest local error %.3g, summed local error %.3g"
            % (self.min_step, self.max_step, self.max_err, self.sum_err),
        ]
        if self.method in ("arnoldi", "lanczos"):
            lines.append("        method %s, m = %d (%s)" % (self.method, self.m, self.why))
        else:
            lines.append("        method %s (%s)" % (self.method, self.why))
        if self.error == "relative" and self.accuracy == self.accuracy:
            lines.append("        accuracy reached %.2g relative to ||w|| (tol %.2g)"
                         % (self.accuracy, self.tol))
        if self.breakdown and self.t_breakdown is not None:
            lines.append("        happy breakdown: invariant subspace of dimension %d found at t = %.6g"
                         % (self.krylov_dim, self.t_breakdown))
        if self.at_floor:
            lines.append("        limited by double precision: the error estimates sat at the floor "
                         "of %.2g, above tol %.2g" % (self.floor, self.tol))
        if self.amplified:
            lines.append("        the run can vouch for %.2g only, above tol %.2g: errors made along the "
                         "way may be amplified up to t" % (self.accuracy, self.tol))
        if self.step_limit:
            lines.append("        step budget of %d steps spent: integrated only up to t = %.10g"
                         % (self.max_steps, self.t_reached))
        if self.interrupted:
            lines.append("        interrupted at t = %.6g" % self.t_reached)
        return "\n".join(lines)


def vouched(part: Info, tol: float) -> Info:
    """The run as its caller is told of it: for the relative norm an accuracy
    of at least ROUNDING * floor. Where w is nearly steady the products'
    rounding repeats step after step and adds up beyond the floor, unseen by
    the estimates and by the check (whose runs share it); where that is above
    1.2 tol the run is at the floor. Runs inside a call decide on the
    accuracies before it."""
    least = ROUNDING * part.floor
    if part.error != "relative" or part.n_steps == 0 or not part.accuracy < least:
        return part
    return replaced(part, accuracy=least,
                    at_floor=part.at_floor or (least > 1.2 * tol and not part.amplified))


def replaced(info: Info, **changes: Any) -> Info:
    """dataclasses.replace(info, **changes) without running Info's __init__
    over every field again (it derives no field from another)."""
    state = getattr(info, "__dict__", None)
    if state is None or hasattr(info, "__post_init__") or not changes.keys() <= state.keys():
        return dataclasses.replace(info, **changes)  # (which names a field that is not one)
    new = object.__new__(type(info))
    new.__dict__.update(state)
    new.__dict__.update(changes)
    return new


def combine(parts: Sequence[Info], **overrides: object) -> Info:
    """Totals over consecutive runs (intervals of a sequence of times, or the
    columns of a block of vectors); `overrides` set fields of the total."""
    if len(parts) == 1 and _total_of_itself(parts[0]):
        return replaced(parts[0], **overrides) if overrides else parts[0]
    ran = [p for p in parts if p.n_steps > 0]
    broke = [p for p in parts if p.breakdown]
    first, last = parts[0], parts[-1]
    accuracies = [p.accuracy for p in parts if p.accuracy == p.accuracy]
    # the method that ran; "exact" only when nothing needed integrating
    methods = sorted({p.method for p in parts} - {"exact"}) or ["exact"]
    main = next(p for p in parts if p.method == methods[0])
    fields: Dict[str, Any] = dict(
        n_products=sum(p.n_products for p in parts),
        n_exponentials=sum(p.n_exponentials for p in parts),
        n_squarings=sum(p.n_squarings for p in parts),
        n_steps=sum(p.n_steps for p in parts),
        n_rejections=sum(p.n_rejections for p in parts),
        t_reached=last.t_reached,
        step_limit=any(p.step_limit for p in parts),
        breakdown=bool(broke),
        krylov_dim=min((p.krylov_dim for p in broke), default=last.krylov_dim),
        t_breakdown=broke[0].t_breakdown if broke else None,
        min_step=min((p.min_step for p in ran), default=0.0),
        max_step=max((p.max_step for p in ran), default=0.0),
        max_err=max((p.max_err for p in ran), default=0.0),
        sum_err=sum(p.sum_err for p in parts),
        m=main.m, anorm=first.anorm, tol=first.tol,
        seconds=sum(p.seconds for p in parts),
        steps=tuple(s for p in parts for s in p.steps),
        trace_text="".join(p.trace_text for p in parts),
        method="+".join(methods), why=main.why, error=first.error,
        accuracy=max(accuracies) if accuracies else float("nan"),
        floor=max(p.floor for p in parts),
        at_floor=any(p.at_floor for p in parts),
        max_steps=first.max_steps,
        memory=max(p.memory for p in parts),
        interrupted=any(p.interrupted for p in parts),
        err_floor=max(p.err_floor for p in parts),
        amplified=any(p.amplified for p in parts),
        n_runs=sum(p.n_runs for p in parts),
    )
    fields.update(overrides)
    return Info(**fields)


def _total_of_itself(p: Info) -> bool:
    """True when combine([p]) has every field of p: its flags are bools, and
    the fields combine takes from runs that took steps or broke down are
    those of a run without them where it took none."""
    flags = (p.step_limit, p.breakdown, p.at_floor, p.interrupted, p.amplified)
    return (all(type(f) is bool for f in flags) and type(p.steps) is tuple
            and (p.breakdown or p.t_breakdown is None)
            and (p.n_steps > 0 or p.min_step == p.max_step == p.max_err == 0.0)
            and p.accuracy == p.accuracy)
