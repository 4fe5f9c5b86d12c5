"""A Schroedinger wave packet in a harmonic well: i psi' = H psi with
H = -1/2 d^2/dx^2 + x^2/2 on a grid, so psi(t) = exp(-i t H) psi(0).

The packet starts at rest at x = -3 and swings to x = +3 in the time pi.
exp(-i t H) is unitary: the norm of psi stays 1 at every time. One call of
expmv with a sequence of times gives psi at all of them."""
import numpy as np

from krylom_tools import expmv
from krylom_tools.examples import position, schrodinger


def main(n=400):
    p = schrodinger(n)                 # A = -i H, v = Gaussian packet at x = -3
    x = np.linspace(-10, 10, n + 2)[1:-1]
    times = np.linspace(0, np.pi, 9)
    psi, info = expmv(p.A, p.v, times, tol=p.tol, m=p.m)   # one row per time

    print("Schroedinger wave packet, n = %d grid points, nz = %d" % (n, p.A.nnz))
    print("     t    ||psi|| - 1    <x>")
    for t, row in zip(times, psi):
        print("%6.3f   %11.2e   %7.4f" % (t, np.linalg.norm(row) - 1.0, position(x, row)))
    print(info.describe())
    return times, psi, info


if __name__ == "__main__":
    main()
