"""SciPy's own tests of expm_multiply (scipy/sparse/linalg/tests/
test_expm_multiply.py of the installed SciPy) run with krylom_tools'
expm_multiply in its place; the tests of SciPy's internal helpers (its theta
table, p_max, norm estimates of matrix powers, the status codes of its
interval algorithm) are left out. `_expm_multiply_simple(A, B, t)`, the
single-time computation some tests call, becomes expm_multiply(t*A, B).

Once with the default method choice (the dense exponential for small n), once
with Arnoldi forced wherever n >= 2, so that the Krylov path meets every case.
The counts are printed (pytest -s shows them)."""
import functools
import os
import shutil

import pytest

import scipy.sparse.linalg

from krylom_tools import backends, expm_multiply

SCIPY_TESTS = os.path.join(os.path.dirname(scipy.sparse.linalg.__file__), "tests",
                           "test_expm_multiply.py")
INTERNAL = ("test_theta_monotonicity", "test_p_max_default", "test_p_max_range",
            "test_onenormest_matrix_power", "test_expm_multiply_interval_status_")


class Substitute:
    """pytest plugin: puts our function into the collected module, leaves
    out the internal-helper tests and counts the outcomes."""

    def __init__(self, function):
        self.function = function
        self.outcomes = {}
        self.failures = []

    def pytest_collection_modifyitems(self, session, config, items):
        kept, left = [], []
        for item in items:
            (left if item.name.startswith(INTERNAL) else kept).append(item)
        for item in kept:
            module = item.module
            module.expm_multiply = self.function
            module._expm_multiply_simple = functools.partial(_simple, self.function)
        items[:] = kept
        config.hook.pytest_deselected(items=left)

    def pytest_runtest_logreport(self, report):
        if report.when == "call" or report.outcome != "passed":
            self.outcomes[report.outcome] = self.outcomes.get(report.outcome, 0) + 1
            if report.outcome == "failed":
                self.failures.append("%s: %s" % (report.nodeid, str(report.longrepr).splitlines()[-1]))


def _simple(function, A, B, t=1.0, traceA=None, balance=False):
    return function(t * A, B, traceA=None if traceA is None else t * traceA)


@pytest.mark.parametrize("method", ["auto", "arnoldi"])
def test_scipy_suite_passes_with_our_expm_multiply(tmp_path, method):
    if not os.path.isfile(SCIPY_TESTS):
        pytest.skip("the installed SciPy ships no tests")
    if method != "auto" and not backends.available():
        pytest.skip("a Krylov method on a LinearOperator needs the engine module")
    # a copy outside SciPy's package, so that SciPy's conftest is not loaded
    # (named for the run: a module of the same name is already imported)
    copy = tmp_path / ("test_expm_multiply_%s.py" % method)
    shutil.copy(SCIPY_TESTS, copy)
    function = expm_multiply if method == "auto" else functools.partial(expm_multiply,
                                                                         method=method)
    plugin = Substitute(function)
    status = pytest.main([str(copy), "-q", "-p", "no:cacheprovider",
                          "--rootdir", str(tmp_path), "--confcutdir", str(tmp_path),
                          "-W", "ignore::pytest.PytestUnknownMarkWarning"], plugins=[plugin])
    print("SciPy's test_expm_multiply.py with method=%s: %s" % (method, plugin.outcomes))
    assert plugin.outcomes.get("passed", 0) > 0
    assert plugin.failures == [], "\n".join(plugin.failures)
    assert status == 0
