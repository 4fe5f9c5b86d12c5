"""Native parts of the benchmark: bench/levers.cpp (the kernel levers timed
alone), built by the project's CMake build (target `levers`, with the BLAS
and the OpenMP of the engine), and its key=value output read back."""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def _cmake():
    path = shutil.which("cmake")
    if path:
        return path
    try:  # the cmake package from PyPI
        import cmake
    except ImportError:
        return None
    return os.path.join(cmake.CMAKE_BIN_DIR, "cmake")


def build(out_dir, name="levers"):
    """Path of the built program, or None (with the reason printed)."""
    cmake = _cmake()
    if not cmake:
        print("note: no CMake: %s not built" % name)
        return None
    build_dir = os.path.join(out_dir, "native-build")
    configure = [cmake, "-S", REPO, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                 "-DPython_EXECUTABLE=" + sys.executable, "-DKRYLOM_ENGINE=OFF"]
    try:
        from krylom_tools import _blas
        if _blas.BLAS:
            configure.append("-DKRYLOM_BLAS=" + _blas.BLAS)
    except ImportError:
        pass
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    for cmd in (configure, [cmake, "--build", build_dir, "--target", name, "-j4"]):
        out = subprocess.run(cmd, capture_output=True, text=True)
        if out.returncode != 0:
            print("note: building %s failed:\n%s" % (name, (out.stdout + out.stderr)[-2000:]))
            return None
    return os.path.join(build_dir, name)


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
