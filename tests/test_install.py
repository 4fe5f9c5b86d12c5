"""What the installed package brings along: the BLAS library of the build,
held to one thread, the C header, the licence in the metadata."""
import os
import subprocess
import sys
import textwrap

import pytest

import krylom_tools
from krylom_tools import _blas

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
scipy_blas = pytest.mark.skipif(_blas.BLAS != "scipy-openblas",
                                reason="built on the system's OpenBLAS")


def run_python(code, **env_changes):
    env = dict(os.environ)
    env.pop("OPENBLAS_NUM_THREADS", None)
    env.update(env_changes)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()


BLAS_THREADS = """
    import ctypes
    import krylom
    lib = ctypes.CDLL("libscipy_openblas.so")  # the one krylom loaded
    print(lib.scipy_openblas_get_num_threads())
"""


@scipy_blas
@pytest.mark.parametrize("env, threads", [({}, "1"), ({"OPENBLAS_NUM_THREADS": "3"}, "3")])
def test_the_blas_is_held_to_one_thread_unless_asked(env, threads):
    assert run_python(BLAS_THREADS, **env) == [threads]


@scipy_blas
@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_krylom_tools_starts_no_threads():
    """NumPy's and SciPy's own BLAS start their pools at import; importing
    krylom_tools (which loads the BLAS before the extensions) and running
    expmv on one thread adds no thread. (The krylom module imported on its
    own loads the library directly: its pool is made, then held idle.)"""
    out = run_python("""
        import os
        import numpy as np, scipy.sparse as sp, scipy.sparse.linalg
        count = lambda: len(os.listdir("/proc/self/task"))
        before = count()
        import krylom_tools, krylom
        A = sp.random(300, 300, density=0.05, random_state=0, format="csr") - sp.identity(300)
        w, info = krylom_tools.expmv(A, np.ones(300), 1.0, method="arnoldi")
        print(before, count())
    """)
    assert out[0] == out[1]


def test_the_header_is_installed_where_get_include_says():
    header = os.path.join(krylom_tools.get_include(), "krylom.h")
    with open(header, "rb") as got, open(os.path.join(ROOT, "include", "krylom.h"), "rb") as want:
        assert got.read() == want.read()


def test_the_distribution_carries_its_licence():
    from importlib import metadata

    try:
        meta = metadata.metadata("krylom")
    except metadata.PackageNotFoundError:
        pytest.skip("krylom is not installed (a build tree on sys.path)")
    assert meta["License-Expression"] == "BSD-3-Clause"
    files = [str(f) for f in (metadata.files("krylom") or [])]
    licence = [f for f in files if f.endswith("LICENSE")]
    assert licence, files
    text = metadata.distribution("krylom").locate_file(licence[0]).read_text()
    assert "The krylom developers" in text and "Redistribution and use in source and binary forms" in text


# Which directories the package takes its modules from: an installed package
# (its _build.py beside __init__.py) only its own, also where another
# install's krylom_tools comes later on sys.path (a virtual environment with
# the system's site-packages); a source tree also a build tree's krylom_tools
# directory (compiled modules and _build.py, no __init__.py).
FOREIGN = "# another install's engine module\n"
WHERE = """
    import sys
    sys.path[:0] = %r
    import krylom_tools
    from krylom_tools import backends
    print(len(krylom_tools.__path__), backends.available())
    for d in krylom_tools.__path__:
        print(d)
"""


def _package(dest, build_info):
    import shutil

    shutil.copytree(os.path.join(ROOT, "python", "krylom_tools"), dest,
                    ignore=shutil.ignore_patterns("__pycache__"))
    if build_info:
        with open(os.path.join(dest, "_build.py"), "w") as f:
            f.write('BLAS = "system"\n')


@pytest.mark.parametrize("layout", ["installed without the engine", "source and build tree"])
def test_the_package_takes_no_module_from_another_install(tmp_path, layout):
    other = tmp_path / "other"
    _package(str(other / "krylom_tools"), build_info=True)
    (other / "krylom_tools" / "_engine.py").write_text(FOREIGN)
    own = tmp_path / "own"
    if layout == "installed without the engine":
        _package(str(own / "krylom_tools"), build_info=True)
        paths = [str(own), str(other)]
        want = [str(own / "krylom_tools")]
    else:
        _package(str(own / "krylom_tools"), build_info=False)
        build = tmp_path / "build" / "krylom_tools"
        build.mkdir(parents=True)
        (build / "_build.py").write_text('BLAS = "system"\n')
        paths = [str(tmp_path / "build"), str(own), str(other)]
        want = [str(own / "krylom_tools"), str(build)]
    out = run_python(WHERE % (paths,), PYTHONPATH="")  # no build tree of the suite's own
    # the other install's _engine, which imports, is not taken for the missing one
    assert out == [str(len(want)), "False"] + want
