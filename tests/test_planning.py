"""The cost model's choice of m: the engine module's planner against the
Python one, and the plan a run takes (method, basis, why) for the local and
the distributed expmv."""
import numpy as np
import pytest

from krylom_tools import planning
from krylom_tools.planning import _engine  # None without the engine module

pytestmark = pytest.mark.skipif(_engine is None, reason="the engine module is not built")


def _cases(count, seed):
    rng = np.random.default_rng(seed)
    for _ in range(count):
        n = int(10 ** rng.uniform(2, 7))
        yield (str(rng.choice(["arnoldi", "lanczos"])), str(rng.choice(["general", "hermitian", "skew"])),
               n, float(n * rng.integers(1, 30)), bool(rng.integers(2)), float(10 ** rng.uniform(-3, 6)),
               float(10 ** rng.uniform(-17, 0)), float(10 ** rng.uniform(-4, 3)), int(rng.integers(1, 301)))


def test_engine_chooses_the_m_of_the_python_model():
    # the m decides every bit of w; the rate may differ in the last bits
    # (the C library's lgamma is not CPython's)
    for case in _cases(3000, 11):
        m, rate = _engine.choose_m(*case)
        m_py, rate_py = planning.choose_m_here(*case)
        assert m == m_py, case
        assert rate == pytest.approx(rate_py, rel=1e-12), case


@pytest.mark.parametrize("kind", ["general", "hermitian", "skew"])
@pytest.mark.parametrize("tol_per_time", [1e-16, 1e-8, 1e-2])
def test_engine_step_sizes_drive_the_same_choice_at_every_limit(kind, tol_per_time):
    # every m_limit: a cut of the range must not change which m wins below it
    for limit in range(1, 301, 7):
        args = ("lanczos" if kind != "general" else "arnoldi", kind, 10 ** 4, 5e4, False, 8.0,
                tol_per_time, 2.0, limit)
        assert _engine.choose_m(*args)[0] == planning.choose_m_here(*args)[0], limit


def test_memory_cap_is_the_largest_m_whose_workspace_fits():
    n = 10 ** 7  # complex: 160 MB a column, so m is about 11
    for basis in ("arnoldi", "lanczos"):
        m = _engine.largest_m(300, n, basis, True, planning.BASIS_MEMORY)
        assert _engine.workspace_bytes(n, m, basis, True) <= planning.BASIS_MEMORY
        assert _engine.workspace_bytes(n, m + 1, basis, True) > planning.BASIS_MEMORY
    assert _engine.largest_m(300, 10 ** 12, "arnoldi", True, planning.BASIS_MEMORY) == 1
    assert _engine.largest_m(40, 100, "arnoldi", False, planning.BASIS_MEMORY) == 40


@pytest.mark.parametrize("args, expected", [
    (("auto", None, 50, 200.0, False, "hermitian", True), ("dense", 0, "n = 50: a Krylov space gains "
                                                           "nothing below n = 97")),
    (("auto", None, 2, 4.0, False, "general", False), ("dense", 0, "n = 2: the error estimate needs a "
                                                       "Krylov dimension of at least 2")),
    (("auto", 12, 500, 1500.0, False, "hermitian", True), ("lanczos", 12, "Hermitian A detected; m given")),
    (("auto", 12, 500, 1500.0, True, "-ih", False), ("lanczos", 12, "A = -i H with H Hermitian declared; "
                                                     "m given")),
    (("auto", 12, 500, 1500.0, True, "general", True), ("arnoldi", 12, "general A; m given")),
    (("arnoldi", 12, 500, 1500.0, True, "hermitian", True), ("arnoldi", 12, "method given; m given")),
])
def test_plan_names_method_and_reason(args, expected):
    p = planning.plan(*args, anorm=4.0, tol_per_time=1e-8, interval=1.0)
    assert (p.method, p.m, p.why) == expected


def test_plan_for_ranks_never_goes_dense_and_caps_m_by_the_share():
    p = planning.plan("auto", None, 50, 200.0, False, "hermitian", True, anorm=4.0, tol_per_time=1e-8,
                      interval=1.0, share=25)
    assert p.method == "lanczos" and p.why == "Hermitian A detected; m from the cost model"
    n, share = 2 * 10 ** 7, 2 * 10 ** 7 // 16  # complex: 320 MB a column of the whole
    whole = planning.plan("arnoldi", None, n, 5e8, True, "general", False, anorm=1e3, tol_per_time=1e-14,
                          interval=1.0)
    ranks = planning.plan("arnoldi", None, n, 5e8, True, "general", False, anorm=1e3, tol_per_time=1e-14,
                          interval=1.0, share=share)
    assert _engine.workspace_bytes(n, whole.m, "arnoldi", True) <= planning.BASIS_MEMORY
    assert _engine.workspace_bytes(share, ranks.m, "arnoldi", True) <= planning.BASIS_MEMORY
    assert ranks.m > whole.m


@pytest.mark.parametrize("m", [0, 500])
def test_plan_refuses_m_out_of_range(m):
    with pytest.raises(ValueError, match="m must be an integer in 1 .. n-1 = 499"):
        planning.plan("auto", m, 500, 1500.0, False, "general", False, anorm=1.0, tol_per_time=1e-8,
                      interval=1.0)
