"""The installed wheel in a fresh environment: the README's quick start runs
on the engine module, the C header is where krylom_tools.get_include() says,
and every BLAS or LAPACK library in the process comes from a wheel (inside
site-packages), none from the system."""
import os
import sys
import sysconfig

import numpy as np
import scipy.sparse as sp

import krylom
import krylom_tools
import krylom_tools._engine  # noqa: F401  (the engine module must be there)
from krylom_tools import expmv
from scipy.sparse.linalg import expm_multiply

A = sp.random(2000, 2000, density=0.002, random_state=0) - sp.identity(2000)
v = np.ones(2000)
w, info = expmv(A, v, 1.0)
print(info.describe())
ref = expm_multiply(A, v)
err = np.linalg.norm(w - ref) / np.linalg.norm(ref)
assert err < 1e-7, err
W, info = expmv(A, v, [0.5, 1.0, 2.0])
assert W.shape == (3, 2000)

header = os.path.join(krylom_tools.get_include(), "krylom.h")
assert os.path.isfile(header), header

site = os.path.realpath(sysconfig.get_paths()["platlib"])
for name in (krylom.__file__, krylom_tools.__file__):
    assert os.path.realpath(name).startswith(site), (name, site)
blas = set()
with open("/proc/self/maps") as maps:
    for line in maps:
        path = line.split()[-1] if len(line.split()) >= 6 else ""
        base = os.path.basename(path).lower()
        if "blas" in base or "lapack" in base or "gfortran" in base:
            blas.add(os.path.realpath(path))
outside = sorted(p for p in blas if not p.startswith(site))
print("BLAS libraries loaded:", *sorted(blas), sep="\n  ")
assert not outside, "BLAS from the system: %s" % outside
assert any("scipy_openblas32" in p for p in blas), blas
print("wheel smoke test passed: relative error %.1e against expm_multiply (Python %s)"
      % (err, sys.version.split()[0]))
