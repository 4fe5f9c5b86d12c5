"""The scripts in examples/ run, and the solutions they print keep what the
exact solutions keep: heat stays non-negative and decays, the wave packet's
norm, the Markov chain's mass and the signs of its probabilities."""
import os
import runpy

import numpy as np
import pytest
from scipy.sparse.linalg import expm_multiply

from krylom_tools import backends
from krylom_tools.examples import heat, markov, schrodinger, stationary

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "examples")


@pytest.fixture(autouse=True)
def _restore_store(store):
    yield


def run_example(name):
    """main() of examples/<name>.py, run as a user would copy it."""
    return runpy.run_path(os.path.join(EXAMPLES, name + ".py"))["main"]()


def test_heat_example(capsys):
    w, ref, info = run_example("heat")
    out = capsys.readouterr().out
    assert out.startswith("heat equation on a 100 x 100 grid: n = 10000, nz = 49600, t = 0.002")
    assert "relative error against scipy.sparse.linalg.expm_multiply:" in out
    assert np.linalg.norm(w - ref) <= 1e-9 * np.linalg.norm(ref)
    v = heat().v.real
    # maximum principle: no new extremes, and the total heat leaks out at the walls
    assert w.real.max() <= v.max() and w.real.min() >= -1e-12 * v.max()
    assert 0 < w.real.sum() < v.sum()
    assert np.abs(w.imag).max() < 1e-12 * v.max()


def test_schrodinger_example_conserves_the_norm(capsys):
    times, psi, info = run_example("schrodinger")
    assert "||psi|| - 1" in capsys.readouterr().out
    p = schrodinger()
    assert np.allclose(np.linalg.norm(psi, axis=1), 1.0, rtol=0, atol=1e-10)
    ref = expm_multiply(times[-1] * p.A.tocsr(), p.v)
    assert np.linalg.norm(psi[-1] - ref) < 1e-8
    # half a period of the harmonic well: the packet has swung from -3 to +3
    x = np.linspace(-10, 10, 402)[1:-1]
    density = np.abs(psi[-1]) ** 2
    assert np.dot(x, density) == pytest.approx(3.0, abs=1e-2)


def test_markov_example_conserves_mass_and_signs(capsys):
    times, P, info = run_example("markov")
    assert "stationary mean queue length" in capsys.readouterr().out
    p = markov()
    assert np.allclose(P.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    assert P.min() >= -1e-14
    dist = np.abs(P - stationary(500, 0.8, 1.0)).sum(axis=1)
    assert np.all(np.diff(dist) < 0)  # approaches the stationary distribution
    ref = expm_multiply(times[-1] * p.A.tocsr(), p.v.real)
    assert np.abs(P[-1] - ref).sum() < 1e-9



@pytest.mark.skipif(not backends.available(), reason="the example runs phiv, which needs the engine module")
def test_heat_source_example_reaches_the_steady_state(capsys, tmp_path):
    pytest.importorskip("matplotlib")
    figure = tmp_path / "heat_source.png"
    main = runpy.run_path(os.path.join(EXAMPLES, "heat_source.py"))["main"]
    times, W, steady, info = main(figure=str(figure))
    out = capsys.readouterr().out
    assert out.startswith("heat equation with a heater on a 40 x 40 grid: n = 1600")
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert info.success
    # the temperature rises everywhere, stays below the steady state, and reaches it
    assert np.all(np.diff(W, axis=0) >= -1e-12)
    assert np.all(W <= steady + 1e-9)
    assert np.linalg.norm(W[-1] - steady) <= 1e-9 * np.linalg.norm(steady)
