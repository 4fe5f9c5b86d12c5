"""Native parts of the benchmark: bench/levers.cpp (the kernel levers timed
alone) built with the system's C++ compiler against the serial OpenBLAS, and
its key=value output read back."""
import glob
import os
import shutil
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def _blas():
    """(include dir, library dir) of the serial OpenBLAS, as CMakeLists.txt finds it."""
    for inc in glob.glob("/usr/include/*/openblas-serial") + ["/usr/include/openblas", "/usr/include"]:
        if os.path.exists(os.path.join(inc, "cblas.h")):
            break
    else:
        return None
    for lib in glob.glob("/usr/lib/*/openblas-serial") + glob.glob("/usr/lib/*-linux-gnu") + ["/usr/lib"]:
        if glob.glob(os.path.join(lib, "libopenblas.so*")):
            return inc, lib
    return None


def build(out_dir, name="levers"):
    """Path of the built program, or None (with the reason printed)."""
    cxx = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    blas = _blas()
    if not cxx or not blas:
        print("note: no C++ compiler or OpenBLAS: %s not built" % name)
        return None
    inc, lib = blas
    exe = os.path.join(out_dir, name)
    src = os.path.join(HERE, name + ".cpp")
    os.makedirs(out_dir, exist_ok=True)
    cmd = [cxx, "-O3", "-std=c++17", "-ffp-contract=off", "-fopenmp", "-I" + inc, src, "-o", exe,
           "-L" + lib, "-lopenblas", "-Wl,-rpath," + lib]
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        print("note: building %s failed:\n%s" % (name, out.stderr[-2000:]))
        return None
    return exe


def run(exe, args, timeout=1200):
    out = subprocess.run([exe] + [str(a) for a in args], capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        print("note: %s failed: %s" % (os.path.basename(exe), out.stderr.strip()))
        return None
    res = {}
    for line in out.stdout.splitlines():
        k, eq, val = line.partition("=")
        if eq:
            res[k.strip()] = float(val)
    return res
