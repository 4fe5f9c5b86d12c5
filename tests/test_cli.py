"""The krylom command, run as a subprocess: summaries and written results on
the test matrices, the built-in examples, and one-line errors on bad input."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp
from scipy.sparse.linalg import expm_multiply

from conftest import matrix_path
from krylom_tools import backends, read_mtx

CLI = [sys.executable, "-m", "krylom_tools.cli"]


def krylom_cmd(*args, cwd=None):
    env = dict(os.environ)
    # a relative PYTHONPATH (a build tree) must survive the change of directory
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in
                                        env.get("PYTHONPATH", "").split(os.pathsep) if p)
    proc = subprocess.run(CLI + [str(a) for a in args], capture_output=True, text=True,
                          timeout=300, cwd=cwd, env=env)
    return proc.returncode, proc.stdout, proc.stderr


def number_after(label, text):
    match = re.search(re.escape(label) + r"\s*([-+0-9.eE]+|nan|inf)", text)
    assert match, "no %r in output:\n%s" % (label, text)
    return float(match.group(1))


OPS = {"A": lambda A: A, "-A": lambda A: -A, "-iA": lambda A: -1j * A,
       "A-I": lambda A: A - sp.identity(A.shape[0])}


@pytest.mark.parametrize("name, op, t, vector", [
    ("cage8.mtx", "A-I", 2.0, "e1"),          # Markov generator: mass stays 1
    ("plsk1919.mtx", "A", 1.0, "random"),     # skew-symmetric: norm conserved
    ("mhd1280b.mtx", "-iA", 0.5, "ones"),     # Hermitian, unitary evolution
    ("gr_30_30.mtx", "-A", 0.3, "ones"),      # integer symmetric, heat-like decay
    ("bcspwr10.mtx", "-A", 0.2, "ones"),      # pattern file
    ("qc324.mtx", "-iA", 1.0, "ones"),        # complex symmetric
])
def test_matrix_file_summary_and_written_result(tmp_path, name, op, t, vector):
    path = matrix_path(name)
    out = tmp_path / "w.npy"
    rc, stdout, stderr = krylom_cmd(path, "--t", t, "--op", op, "--v", vector, "--out", out,
                                    "--tol", "1e-10")
    assert rc == 0, stderr
    A = OPS[op](read_mtx(path)).tocsr()
    n = A.shape[0]
    assert "matrix %s (operator %s): n = %d, nz = %d, t = %g" % (name, op, n, A.nnz, t) in stdout
    assert "w written to %s" % out in stdout
    w = np.load(out)
    is_complex = op == "-iA" or read_mtx(path).dtype.kind == "c"
    assert w.shape == (n,) and w.dtype == (np.complex128 if is_complex else np.float64)
    v = {"ones": np.ones(n), "e1": np.eye(n)[0],
         "random": np.random.RandomState(0).standard_normal(n)}[vector]
    ref = expm_multiply(t * A, v)
    assert np.linalg.norm(w - ref) <= 1e-9 * np.linalg.norm(ref)
    assert number_after("||w||_2 =", stdout) == pytest.approx(np.linalg.norm(w), rel=1e-11)
    steps = number_after("krylom:", stdout)
    assert steps >= 1
    if name == "cage8.mtx":
        assert abs(w.sum() - 1) < 1e-9
    if name in ("plsk1919.mtx", "mhd1280b.mtx"):  # exp(tA) orthogonal / unitary
        assert np.linalg.norm(w) == pytest.approx(np.linalg.norm(v), rel=1e-8)
    if name == "qc324.mtx":  # every mode non-increasing
        assert np.linalg.norm(w) < np.linalg.norm(v)


def test_compare_trace_and_vector_file(tmp_path):
    path = matrix_path("pde2961.mtx")
    v = np.linspace(1.0, 2.0, 2961)
    np.save(tmp_path / "v.npy", v)
    rc, stdout, stderr = krylom_cmd(path, "--op", "-A", "--t", 0.5, "--v", tmp_path / "v.npy",
                                    "--m", 20, "--compare", "--trace")
    assert rc == 0, stderr
    assert number_after("relative error against scipy.sparse.linalg.expm_multiply:", stdout) < 1e-7
    assert re.search(r"time: krylom [0-9.]+ s, expm_multiply [0-9.]+ s", stdout)
    steps = int(number_after("krylom:", stdout))
    assert stdout.count(" ---------------------------------\n") == steps
    assert "integration %d ---------------------------------" % steps in stdout
    assert stdout.count("step_size = ") == steps
    # the steps' sizes add up to t
    sizes = [float(x) for x in re.findall(r"^step_size = (\S+)$", stdout, re.M)]
    assert sum(sizes) == pytest.approx(0.5, rel=1e-12)


@pytest.mark.parametrize("name, checks", [
    ("heat", [("relative error against scipy.sparse.linalg.expm_multiply:", 1e-8)]),
    ("schrodinger", [("||psi(t)|| - ||psi(0)|| =", 1e-9)]),
    ("markov", [("sum(p) - 1 =", 1e-9)]),
])
def test_examples_run_from_the_command(name, checks):
    rc, stdout, stderr = krylom_cmd("--example", name, "--compare")
    assert rc == 0, stderr
    for label, bound in checks:
        assert abs(number_after(label, stdout)) < bound
    assert abs(number_after("relative error against scipy.sparse.linalg.expm_multiply:",
                            stdout)) < 1e-8
    if name == "heat":
        assert "n = 10000, nz = 49600" in stdout


def test_plot_draws_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "steps.png"
    rc, stdout, stderr = krylom_cmd(matrix_path("young1c.mtx"), "--op", "-A", "--t", 0.05,
                                    "--plot", png)
    assert rc == 0, stderr
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_without_matplotlib_says_so(tmp_path):
    code = ("import sys; sys.modules['matplotlib'] = None\n"
            "from krylom_tools.cli import main\n"
            "sys.exit(main(['--example', 'markov', '--plot', %r]))" % str(tmp_path / "p.png"))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1
    assert proc.stderr.strip() == ("krylom: error: --plot needs matplotlib, which is not installed "
                                   "(pip install matplotlib, or pip install 'krylom[plot]')")
    assert not (tmp_path / "p.png").exists()


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("mtx")
    (d / "huge.mtx").write_text("%%MatrixMarket matrix coordinate real general\n"
                                "10000000000 10000000000 1\n1 1 1.0\n")
    (d / "outdir").mkdir()
    scipy.io.mmwrite(str(d / "rect.mtx"), sp.coo_matrix(np.ones((3, 4))))
    scipy.io.mmwrite(str(d / "small.mtx"), sp.diags([-1.0, -2.0, -3.0, -4.0]).tocoo())
    (d / "text.mtx").write_text("this is not a matrix\n")
    np.save(d / "short.npy", np.ones(3))
    np.save(d / "matrix.npy", np.ones((4, 4)))
    (d / "garbage.npy").write_bytes(b"nonsense")
    return d


@pytest.mark.parametrize("args, status, message", [
    (["absent.mtx", "--t", "1"], 1, "absent.mtx: no such file"),
    (["text.mtx", "--t", "1"], 1, "text.mtx: not a Matrix Market file"),
    (["huge.mtx", "--t", "1"], 1, "n = 10000000000 with 1 entries needs about"),
    (["rect.mtx", "--t", "1"], 1, "must be square"),
    (["small.mtx", "--t", "1", "--m", "4"], 1, "--m 4: must be at most n-1 = 3"),
    (["small.mtx", "--t", "1", "--v", "short.npy"], 1, "a numeric vector of length n = 4"),
    (["small.mtx", "--t", "1", "--v", "matrix.npy"], 1, "shape (4, 4)"),
    (["small.mtx", "--t", "1", "--v", "garbage.npy"], 1, "cannot read garbage.npy"),
    (["small.mtx", "--t", "1", "--v", "sevens"], 1, "neither ones, random, e1 nor"),
    (["small.mtx", "--t", "1", "--source", "short.npy"], 1, "--source: short.npy holds an array"),
    (["small.mtx", "--t", "1", "--source", "sevens"], 1, "--source: sevens is neither ones nor"),
    (["small.mtx", "--t", "1", "--source", "ones", "--compare"], 1, "expm_multiply has no source"),
    (["small.mtx", "--t", "1", "--out", "nodir/w.npy"], 1, "--out: cannot write nodir/w.npy"),
    (["small.mtx", "--t", "soon"], 2, "argument --t: not a number: 'soon'"),
    (["small.mtx", "--t", "inf"], 2, "argument --t: must be finite"),
    (["small.mtx", "--t", "1", "--out", "outdir"], 1, "--out: outdir is a directory"),
    (["small.mtx", "--t", "1", "--plot", "outdir"], 1, "--plot: outdir is a directory"),
    (["small.mtx", "--t", "1", "--plot", "nodir/p.png"], 1, "--plot: cannot write nodir/p.png"),
    (["small.mtx", "--t", "1", "--tol", "1e-30"], 1, "the smallest tol is"),
    (["small.mtx", "--t", "1,0.5,2"], 2, "argument --t: a list of times must be monotone"),
    (["small.mtx", "--t", "0:1"], 2, "argument --t: a range is START:STOP:NUM"),
    (["small.mtx", "--t", "1", "--tol", "-1"], 2, "argument --tol: must be > 0"),
    (["small.mtx", "--t", "1", "--m", "0"], 2, "argument --m: must be >= 1"),
    (["small.mtx", "--t", "1", "--op", "B"], 2, "argument --op: invalid choice"),
    (["small.mtx"], 2, "--t T is required with a matrix file"),
    ([], 2, "give either a MATRIX.mtx file or --example NAME"),
    (["small.mtx", "--example", "heat"], 2, "give either a MATRIX.mtx file or --example NAME"),
    (["--example", "heat", "--op", "-A"], 2, "--op applies to a matrix file"),
    (["--example", "wave"], 2, "argument --example: invalid choice"),
    (["small.mtx", "--t", "0:1:10000000000000"], 2, "argument --t: NUM of a range must be at most"),
    (["small.mtx", "--t", "1", "--max-steps", "9223372036854775808"], 2,
     "argument --max-steps: must be at most 9223372036854775807"),
])
def test_bad_input_gives_one_line_and_status(files, args, status, message):
    rc, stdout, stderr = krylom_cmd(*args, cwd=files)
    assert rc == status
    assert "Traceback" not in stderr
    last = stderr.strip().splitlines()[-1]
    assert last.startswith("krylom: error: ") and message in last
    if status == 1:
        assert len(stderr.strip().splitlines()) == 1
        assert stdout == ""  # found before any computation
    assert not (files / "outdir.npy").exists() and not (files / "outdir.png").exists()


@pytest.mark.skipif(not backends.available(), reason="a source needs phiv, which needs the engine module")
@pytest.mark.parametrize("source", ["ones", "poly.npy"])
def test_a_source_solves_the_forced_system(tmp_path, source):
    n = 100
    A = sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(n, n), format="csr")
    scipy.io.mmwrite(str(tmp_path / "heat.mtx"), A)
    B = np.random.RandomState(1).standard_normal((n, 2))
    np.save(tmp_path / "poly.npy", B)
    t = 1e5 if source == "ones" else 3.0
    rc, stdout, stderr = krylom_cmd("heat.mtx", "--t", t, "--v", "e1", "--source", source,
                                    "--out", "w.npy", "--tol", "1e-10", cwd=tmp_path)
    assert rc == 0, stderr
    assert "source %s" % source in stdout
    w = np.load(tmp_path / "w.npy")
    if source == "ones":
        ref = -sp.linalg.spsolve(A.tocsc(), np.ones(n))  # the steady state
    else:
        from scipy.linalg import expm

        # u' = A u + b_0 + b_1 t from e1: the augmented exponential
        M = np.zeros((n + 2, n + 2))
        M[:n, :n] = A.toarray()
        M[:n, n] = B[:, 1]
        M[:n, n + 1] = B[:, 0]
        M[n, n + 1] = 1.0
        x0 = np.zeros(n + 2)
        x0[0] = x0[-1] = 1.0
        ref = (expm(t * M) @ x0)[:n]
    assert np.linalg.norm(w - ref) <= 1e-8 * np.linalg.norm(ref)


def test_step_budget_cuts_the_run_and_compare_uses_the_time_reached(tmp_path):
    # exp(-i t D) with a wide spectrum and a small Krylov space takes many
    # steps: a budget of 100 cuts it; the command says so and fails, after
    # writing the partial w and comparing it at the time it reached.
    d = np.linspace(-100, 100, 100)
    scipy.io.mmwrite(str(tmp_path / "d.mtx"), sp.diags(d).tocoo())
    out = tmp_path / "w.npy"
    rc, stdout, stderr = krylom_cmd(tmp_path / "d.mtx", "--op", "-iA", "--t", 10, "--m", 5,
                                    "--max-steps", 100, "--out", out, "--compare")
    assert rc == 1
    assert "step budget of 100 steps spent" in stdout
    t_reached = number_after("integrated only up to t =", stdout)
    assert 0 < t_reached < 10
    assert stderr.strip().startswith("krylom: error: the step budget of 100 steps stopped the run at t = ")
    assert np.allclose(np.load(out), np.exp(-1j * d * t_reached), atol=1e-6)
    err = number_after("relative error against scipy.sparse.linalg.expm_multiply at the time "
                       "reached, t = %.6g:" % t_reached, stdout)
    assert err < 1e-6


@pytest.mark.parametrize("times, expected", [
    ("0.5,1,2", [0.5, 1.0, 2.0]),
    ("0:2:5", [0.0, 0.5, 1.0, 1.5, 2.0]),
    ("-1,-2", [-1.0, -2.0]),
])
def test_list_or_range_of_times_writes_one_row_per_time(tmp_path, times, expected):
    path = matrix_path("gr_30_30.mtx")
    out = tmp_path / "W.npy"
    rc, stdout, stderr = krylom_cmd(path, "--op", "-A", "--t", times, "--out", out, "--compare",
                                    "--tol", "1e-10")
    assert rc == 0, stderr
    W = np.load(out)
    A = -read_mtx(path).tocsr()
    assert W.shape == (len(expected), A.shape[0])
    for t, row in zip(expected, W):
        ref = expm_multiply(t * A, np.ones(A.shape[0]))
        assert np.linalg.norm(row - ref) <= 1e-9 * np.linalg.norm(ref)
    assert stdout.count("  t = ") == len(expected)
    assert number_after("(largest over %d times):" % len(expected), stdout) < 1e-9


def test_version_is_the_package_version():
    import krylom_tools
    rc, stdout, stderr = krylom_cmd("--version")
    assert rc == 0 and stdout.strip() == "krylom %s" % krylom_tools.__version__


def test_a_closed_pipe_ends_quietly():
    code = ("import subprocess, sys\n"
            "p = subprocess.Popen([sys.executable, '-m', 'krylom_tools.cli', '--example', 'markov',"
            " '--trace'], stdout=subprocess.PIPE, stderr=subprocess.PIPE)\n"
            "p.stdout.readline(); p.stdout.close()\n"
            "err = p.stderr.read().decode(); p.wait()\n"
            "print(p.returncode); print(err)\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(
                              os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(
                                  os.pathsep) if p)))
    status, _, err = proc.stdout.partition("\n")
    assert "Traceback" not in err and "BrokenPipe" not in err
    assert int(status) in (0, 1)


def _default_sigint():
    # A suite started in the background inherits an ignored SIGINT, and so would the child,
    # whose interpreter then installs no handler: the child starts as from a terminal.
    import signal
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def test_ctrl_c_ends_the_run_with_one_line_and_status_130(tmp_path):
    import signal
    import time
    d = np.linspace(-1e4, 1e4, 2000)
    scipy.io.mmwrite(str(tmp_path / "d.mtx"), sp.diags(d).tocoo())
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in
                                        env.get("PYTHONPATH", "").split(os.pathsep) if p)
    # The progress bar's first output says the integration is under way; interrupting earlier
    # would hit the interpreter's start-up, which is not the command's to handle.
    proc = subprocess.Popen(CLI + [str(tmp_path / "d.mtx"), "--op=-iA", "--t", "1000", "--m", "4",
                                   "--max-steps", str(10 ** 9), "--progress"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            preexec_fn=_default_sigint)
    first = proc.stderr.read(1)
    assert first and proc.poll() is None, proc.communicate()
    time.sleep(0.2)
    proc.send_signal(signal.SIGINT)
    stdout, stderr = proc.communicate(timeout=120)
    stderr = first + stderr
    assert proc.returncode == 130, stderr
    assert "Traceback" not in stderr
    assert stderr.replace("\r", "\n").split("\n")[-2:] == ["krylom: interrupted", ""]


def test_installed_console_script_if_present():
    # Under `pip install .` the console script runs the same main().
    import shutil
    exe = shutil.which("krylom")
    if exe is None or not os.access(exe, os.X_OK):
        pytest.skip("krylom console script not installed")
    proc = subprocess.run([exe, "--help"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and "usage: krylom" in proc.stdout


def test_out_writes_exactly_the_path_given_and_a_failed_write_fails(tmp_path):
    rc, stdout, stderr = krylom_cmd("--example", "markov", "--out", tmp_path / "w")
    assert rc == 0, stderr
    assert "w written to %s\n" % (tmp_path / "w") in stdout
    assert np.load(tmp_path / "w").shape == (500,) and not (tmp_path / "w.npy").exists()
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    before = os.path.exists("/dev/full.npy")
    rc, stdout, stderr = krylom_cmd("--example", "markov", "--out", "/dev/full")
    assert rc == 1
    assert stderr.strip() == "krylom: error: --out: cannot write /dev/full (No space left on device)"
    assert os.path.exists("/dev/full.npy") == before


def test_standard_output_that_cannot_be_written_is_one_line():
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in
                                        env.get("PYTHONPATH", "").split(os.pathsep) if p)
    with open("/dev/full", "w") as full:
        proc = subprocess.run(CLI + ["--example", "markov", "--trace"], stdout=full,
                              stderr=subprocess.PIPE, text=True, timeout=120, env=env)
    assert proc.returncode == 1
    assert proc.stderr == "krylom: error: cannot write standard output (No space left on device)\n"


def test_help_lists_petsc():
    rc, stdout, stderr = krylom_cmd("--help")
    assert rc == 0 and "--petsc MATRIX.mtx" in stdout and "mpirun" in stdout


def test_petsc_without_petsc4py_is_one_line():
    try:
        import petsc4py  # noqa: F401
        pytest.skip("petsc4py is installed")
    except ImportError:
        pass
    rc, stdout, stderr = krylom_cmd("--petsc", "A.mtx", "--t", "1")
    assert rc == 1 and stdout == ""
    assert len(stderr.splitlines()) == 1
    assert stderr.startswith("krylom: error: --petsc: krylom_tools.petsc needs PETSc with petsc4py")
    assert "bash tools/setup.sh petsc" in stderr


def test_an_example_at_a_time_its_tol_cannot_reach_takes_one_that_it_can():
    rc, stdout, stderr = krylom_cmd("--example", "schrodinger", "--t", "300")
    assert rc == 0, stderr
    floor = 2.0 ** -52 * number_after("||t A||_1 =", stdout)
    taken = float(re.search(r"tol = (\S+) is taken instead", stderr).group(1))
    assert stderr.startswith("krylom: note: the example's tol = 1e-10 is below what double "
                             "precision delivers at t = 300")
    assert 5 * floor <= taken <= 15 * floor
    assert "(tol %.2g)" % taken in stdout
    assert abs(number_after("||psi(t)|| - ||psi(0)|| =", stdout)) < taken
    # a tol given is the caller's: refused below the floor, as for a matrix file
    rc, stdout, stderr = krylom_cmd("--example", "schrodinger", "--t", "1000", "--tol", "1e-10")
    assert rc == 1 and "the smallest tol is" in stderr


def _screen(text, width):
    """The lines a terminal of that width shows after text: printable
    characters with wrapping, carriage return, newline, backspace, and the
    CSI sequences erase-in-line (K) and cursor-up (A); others are ignored."""
    rows, row, col, pending = {}, 0, 0, False
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\x1b" and text[i + 1:i + 2] == "[":
            j = i + 2
            while text[j] in "0123456789;?":
                j += 1
            arg, cmd = text[i + 2:j], text[j]
            line = rows.setdefault(row, {})
            if cmd == "K":
                for k in list(line):
                    if (arg in ("", "0") and k >= col) or (arg == "1" and k <= col) or arg == "2":
                        del line[k]
            elif cmd == "A":
                row = max(0, row - int(arg or 1))
            pending = False
            i = j + 1
            continue
        if c == "\r":
            col, pending = 0, False
        elif c == "\n":
            row, col, pending = row + 1, 0, False
        elif c == "\b":
            col, pending = max(0, col - 1), False
        elif c >= " ":
            if pending:
                row, col, pending = row + 1, 0, False
            rows.setdefault(row, {})[col] = c
            if col == width - 1:
                pending = True
            else:
                col += 1
        i += 1
    return ["".join(rows.get(r, {}).get(k, " ") for k in range(width)).rstrip()
            for r in range(max(rows, default=0) + 1)]


@pytest.mark.parametrize("width", [80, 120])
def test_ctrl_c_on_a_terminal_leaves_no_progress_bar(tmp_path, width):
    import fcntl
    import pty
    import select
    import signal
    import struct
    import termios
    import time
    d = np.linspace(-1e4, 1e4, 2000)
    scipy.io.mmwrite(str(tmp_path / "d.mtx"), sp.diags(d).tocoo())
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in
                                        env.get("PYTHONPATH", "").split(os.pathsep) if p)
    env.pop("COLUMNS", None)
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, width, 0, 0))

    def child():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        signal.signal(signal.SIGINT, signal.SIG_DFL)

    proc = subprocess.Popen(CLI + [str(tmp_path / "d.mtx"), "--op=-iA", "--t", "1000", "--m", "4",
                                   "--max-steps", str(10 ** 9), "--progress"],
                            stdin=slave, stdout=slave, stderr=slave, env=env, preexec_fn=child)
    os.close(slave)
    out = b""

    def read(seconds):
        nonlocal out
        end = time.time() + seconds
        while time.time() < end:
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the child closed the terminal
                    return False
                if not chunk:
                    return False
                out += chunk
        return True

    try:
        deadline = time.time() + 60
        while b"expmv t =" not in out and time.time() < deadline:
            read(0.2)
        assert b"expmv t =" in out, out
        read(0.3)
        os.write(master, b"\x03")  # Ctrl-C: the terminal echoes ^C and sends SIGINT
        while read(1.0):
            pass
        assert proc.wait(timeout=60) == 130
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(master)
    lines = [line for line in _screen(out.decode("utf-8", "replace"), width) if line]
    assert lines == ["krylom: interrupted"], lines


def test_plot_shows_the_settings_output_times_and_steps_as_steps(tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import StepPatch
    from krylom_tools import cli, expmv

    from krylom_tools.examples import laplacian_2d
    A = sp.csr_matrix(laplacian_2d(20)) / 100.0
    times = [0.01, 0.02, 0.05]
    w, info = expmv(A, np.ones(A.shape[0]), times, tol=1e-9, m=12, trace=True)
    figures = []

    class KeepFigure:  # pyplot, except that the figure stays open for the test
        def __getattr__(self, name):
            return getattr(plt, name)

        def subplots(self, *args, **kwargs):
            fig, axes = plt.subplots(*args, **kwargs)
            figures.append(fig)
            return fig, axes

        def close(self, fig):
            pass

    cli._plot(KeepFigure(), info, str(tmp_path / "p.png"), "heat", times, 0.05)
    assert (tmp_path / "p.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    top, bottom = figures[0].axes
    title = top.get_title()
    assert "tol = 1e-09" in title and "method %s" % info.method in title and "m = 12" in title
    assert bottom.get_ylabel() == "local error (relative to ||w||)"
    labels = [t.get_text() for ax in (top, bottom) for t in ax.get_legend().get_texts()]
    assert "accepted step size" in labels and "estimated local error of the step" in labels
    assert "largest local error a step may have" in labels and "output time" in labels
    assert not any("|t|" in label or "tol step" in label for label in labels)
    # one constant piece per accepted step, from the start of the first to the end of the last
    stairs = [p for p in top.patches if isinstance(p, StepPatch)]
    assert len(stairs) == 1
    values, edges = stairs[0].get_data().values, stairs[0].get_data().edges
    assert len(values) == info.n_steps and edges[0] == pytest.approx(0.0, abs=1e-15)
    assert edges[-1] == pytest.approx(0.05, rel=1e-12)
    marked = sorted(line.get_xdata()[0] for line in top.get_lines() if line.get_linestyle() == "-.")
    assert marked == pytest.approx(times)
    plt.close(figures[0])
