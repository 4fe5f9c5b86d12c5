"""Benchmark problems w = exp(t*A) @ v and their reference solutions.

A problem holds the operator A as a CSR matrix in the data's own type (float64
when the operator is real, complex128 otherwise), a start vector of the same
kind, the time t and a way to compute the reference solution:

- the shared test matrices (../shared/data/matrices) with the operator their
  README names; reference: dense scipy.linalg.expm (all have n <= 5300);
- generated operators: 2-D and 3-D heat (-Laplacian, unscaled stencil), a
  Schroedinger operator -i*H, a non-normal convection-diffusion operator, a
  Markov generator and a random complex matrix. The separable ones get exact
  references at any size (a sine transform for the Laplacians, the dense
  exponential of the 1-D factor otherwise); the other two are dense expm.

The times are chosen so that ||t*A||_1 lies on a grid (1, 1e2, 1e4), capped
where the solution would grow or decay by more than e^30 (it then says little
about accuracy: the reference over- or underflows in its small modes).
"""
import hashlib
import os

import numpy as np
import scipy.fft
import scipy.linalg as sla
import scipy.sparse as sp
import scipy.sparse.linalg  # noqa: F401  (sp.linalg.eigs)

HERE = os.path.dirname(os.path.abspath(__file__))


def _matrices_dir():
    """The shared test matrices: $KRYLOM_MATRICES, else ../shared/data/matrices
    beside the repository (or beside the directory of a git worktree)."""
    if os.environ.get("KRYLOM_MATRICES"):
        return os.environ["KRYLOM_MATRICES"]
    up = os.path.dirname(HERE)
    for _ in range(3):
        up = os.path.dirname(up)
        path = os.path.join(up, "shared", "data", "matrices")
        if os.path.isdir(path):
            return path
    return os.path.normpath(os.path.join(HERE, "..", "..", "shared", "data", "matrices"))


MATRICES = _matrices_dir()

NORM_GRID = (1.0, 1e2, 1e4)
EXP_CAP = 30.0        # |t * spectral abscissa| at most: growth or decay within e^30
DENSE_LIMIT = 5300    # largest n for a dense reference


def norm1(A):
    """Largest column sum of |A|."""
    if A.nnz == 0:
        return 0.0
    return float(abs(A).sum(axis=0).max())


class BenchCase:
    """One benchmark case: w = exp(t*A) @ v with the way to its reference.

    family: "matrices" (shared test matrices), "generated" or "scaling".
    source: how A was made, for the report.
    exact: function t -> reference w, or None for a dense expm reference;
    exact_how names it.
    """

    def __init__(self, name, family, A, v, t, source, exact=None, exact_how=None):
        self.name, self.family, self.A, self.v, self.t = name, family, A.tocsr(), v, float(t)
        self.source = source
        self.exact, self.exact_how = exact, exact_how
        self.n = A.shape[0]

    @property
    def norm_tA(self):
        return self.t * norm1(self.A)

    @property
    def real(self):
        return self.A.dtype.kind == "f" and self.v.dtype.kind == "f"

    @property
    def label(self):
        return "%s t=%.3g" % (self.name, self.t)

    def key(self):
        h = hashlib.sha1()
        for arr in (self.A.data, self.A.indices, self.A.indptr, self.v):
            h.update(np.ascontiguousarray(arr).tobytes())
        h.update(repr((self.t, self.exact_how)).encode())
        return h.hexdigest()[:20]

    def reference(self, cache_dir=None):
        """(w_ref, how); cached by content in cache_dir when given."""
        path = os.path.join(cache_dir, "ref_%s.npy" % self.key()) if cache_dir else None
        how = self.exact_how or "dense expm"
        if path and os.path.exists(path):
            return np.load(path), how
        if self.exact is not None:
            ref = self.exact(self.t)
        elif self.n <= DENSE_LIMIT:
            ref = sla.expm(self.t * self.A.toarray()) @ self.v
        else:
            raise ValueError("%s: n = %d is too large for a dense reference" % (self.name, self.n))
        if path:
            os.makedirs(cache_dir, exist_ok=True)
            np.save(path, ref)
        return ref, how


def times_for(A, grid, abscissa=None):
    """Times with ||t*A||_1 on the grid; t*|abscissa| capped at EXP_CAP."""
    nb = norm1(A)
    ts = []
    for target in grid:
        t = target / nb
        if abscissa and t * abs(abscissa) > EXP_CAP:
            t = EXP_CAP / abs(abscissa)
        t = float("%.3g" % t)
        if t not in ts:
            ts.append(t)
    return ts


def real_start(n, seed):
    v = np.random.default_rng(seed).standard_normal(n)
    return v / np.linalg.norm(v)


def complex_start(n, seed):
    rng = np.random.default_rng(seed)
    v = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    return v / np.linalg.norm(v)


def probability_start(n, seed):
    v = np.random.default_rng(seed).random(n)
    return v / v.sum()


# --------------------------------------------------------------------------
# Separable operators: A = sum over axes of I (x) .. (x) T (x) .. (x) I.

def kron_sum(T, d):
    """T (x) I (x) I + I (x) T (x) I + ... (d factors), CSR."""
    k = T.shape[0]
    eye = sp.identity(k, format="csr", dtype=T.dtype)
    A = None
    for axis in range(d):
        term = None
        for j in range(d):
            f = T if j == axis else eye
            term = f if term is None else sp.kron(term, f, format="csr")
        A = term if A is None else A + term
    return A.tocsr()


def apply_separable(E, v, d):
    """(E (x) E (x) ... (x) E) @ v for a dense k x k factor E."""
    k = E.shape[0]
    X = v.reshape((k,) * d)
    for axis in range(d):
        X = np.moveaxis(np.tensordot(E, X, axes=([1], [axis])), 0, axis)
    return X.ravel()


def laplacian_1d(k):
    return sp.diags([-np.ones(k - 1), 2.0 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1], format="csr")


def neg_laplacian(k, d):
    """-(2d+1 point Laplacian) on a k^d grid with Dirichlet boundaries, built
    from its diagonals (a Kronecker sum would need several times the memory
    at n = 1e7)."""
    n = k ** d
    diags, offsets = [np.full(n, -2.0 * d)], [0]
    idx = np.arange(n - 1)
    for axis in range(d):
        s = k ** axis
        # neighbour i + s exists unless i is on the upper face of this axis
        off = np.where((idx[: n - s] // s) % k != k - 1, 1.0, 0.0)
        diags += [off, off]
        offsets += [s, -s]
    return sp.diags(diags, offsets, shape=(n, n), format="csr")


def heat(k, d, seed=1):
    """-Laplacian on a k^d grid (unscaled 2d+1 point stencil, ||A||_1 = 4d),
    real start vector; exact reference by the orthonormal sine transform,
    which diagonalises tridiag(-1, 2, -1)."""
    A = neg_laplacian(k, d)
    A.eliminate_zeros()
    v = real_start(k ** d, seed)
    lam1 = 4.0 * np.sin(np.pi * np.arange(1, k + 1) / (2.0 * (k + 1))) ** 2

    def exact(t):
        lam = np.zeros((k,) * d)
        for axis in range(d):
            shape = [1] * d
            shape[axis] = k
            lam = lam + lam1.reshape(shape)
        X = scipy.fft.dstn(v.reshape((k,) * d), type=1, norm="ortho")
        return scipy.fft.idstn(np.exp(-t * lam) * X, type=1, norm="ortho").ravel()

    return A, v, exact, "exact (sine transform)", 4.0 * d * np.sin(np.pi / (2.0 * (k + 1))) ** 2


def schroedinger(k, L=16.0, seed=None):
    """-i*H, H = -(1/2) Laplacian + |x|^2/2 on a k x k grid of [-L/2, L/2]^2;
    a Gaussian wave packet; exact reference from the eigenvectors of the 1-D
    factor."""
    h = L / (k + 1)
    x = -L / 2 + h * np.arange(1, k + 1)
    H1 = (laplacian_1d(k) / (2 * h * h) + sp.diags(0.5 * x * x)).tocsr()
    A = (-1j) * kron_sum(H1, 2).astype(complex)
    X, Y = np.meshgrid(x, x, indexing="ij")
    psi = np.exp(-((X - 2) ** 2 + (Y + 1) ** 2) / 2 + 1.5j * X).ravel()
    psi = psi / np.linalg.norm(psi)
    lam, Q = np.linalg.eigh(H1.toarray())

    def exact(t):
        E = (Q * np.exp(-1j * t * lam)) @ Q.T
        return apply_separable(E, psi, 2)

    return A, psi, exact, "exact (1-D eigenvectors)"


def convection_diffusion(k, gamma=0.5, seed=7):
    """-(C (x) I + I (x) C), C = tridiag(-(1 + gamma), 2, -(1 - gamma)):
    central differences of diffusion plus convection at cell Peclet number
    gamma; non-normal. Exact reference: exp(-t*C) dense, on each axis."""
    C = sp.diags([-(1 + gamma) * np.ones(k - 1), 2.0 * np.ones(k), -(1 - gamma) * np.ones(k - 1)],
                 [-1, 0, 1], format="csr")
    A = -kron_sum(C, 2)
    v = real_start(k * k, seed)
    Cd = C.toarray()

    def exact(t):
        return apply_separable(sla.expm(-t * Cd), v, 2)

    # eigenvalues of C: 2 - 2 sqrt(1 - gamma^2) cos(j pi / (k + 1))
    abscissa = -2 * (2 - 2 * np.sqrt(1 - gamma ** 2) * np.cos(np.pi / (k + 1)))
    return A, v, exact, "exact (1-D factor expm)", abscissa


def markov(n=2000, per=8, seed=3):
    """Random generator: n states, `per` random outgoing rates each, columns
    summing to 0; a probability start vector."""
    rng = np.random.default_rng(seed)
    cols = np.repeat(np.arange(n), per)
    rows = (cols + rng.integers(1, n, size=n * per)) % n
    Q = sp.csc_matrix((rng.random(n * per), (rows, cols)), shape=(n, n))
    Q = (Q - sp.diags(np.asarray(Q.sum(axis=0)).ravel())).tocsr()
    return Q, probability_start(n, seed + 1)


def random_complex(n=2000, per=10, seed=5):
    """Random sparse complex matrix, `per` entries a row, shifted so that its
    rightmost eigenvalue has real part 0."""
    rng = np.random.default_rng(seed)
    rows = np.repeat(np.arange(n), per)
    cols = rng.integers(0, n, size=n * per)
    vals = (rng.standard_normal(n * per) + 1j * rng.standard_normal(n * per)) / np.sqrt(2 * per)
    R = sp.csr_matrix((vals, (rows, cols)), shape=(n, n))
    lam = sp.linalg.eigs(R, k=1, which="LR", return_eigenvectors=False, tol=1e-10,
                         v0=np.ones(n, complex))[0]
    A = (R - lam.real * sp.identity(n, format="csr")).tocsr()
    return A, complex_start(n, seed + 1)


def generated(grid=NORM_GRID):
    probs = []

    def add(name, A, v, source, abscissa=None, exact=None, how=None):
        for t in times_for(A, grid, abscissa):
            probs.append(BenchCase(name, "generated", A, v, t, source, exact, how))

    A, v, exact, how, absc = heat(100, 2)
    add("heat2d", A, v, "-(T(x)I + I(x)T), T = tridiag(-1, 2, -1), k = 100", -absc, exact, how)
    A, v, exact, how, absc = heat(22, 3)
    add("heat3d", A, v, "7-point -Laplacian, k = 22", -absc, exact, how)
    A, v, exact, how = schroedinger(70)
    add("schroedinger", A, v, "-i(H1(x)I + I(x)H1), H1 = -D2/2 + x^2/2, k = 70", None, exact, how)
    A, v, exact, how, absc = convection_diffusion(100)
    add("convdiff", A, v, "-(C(x)I + I(x)C), C = tridiag(-1.5, 2, -0.5), k = 100", absc, exact, how)
    A, v = markov()
    add("markov", A, v, "random generator, 2000 states, 8 rates per state")
    A, v = random_complex()
    add("random_complex", A, v, "random, 10 per row, shifted to spectral abscissa 0")
    return probs


# --------------------------------------------------------------------------
# The shared test matrices: (name, operator, spectral abscissa of the
# operator when it grows), from the matrices' README.
SHARED = [
    ("gr_30_30", "-A", None),
    ("bcspwr10", "A", 6.82),
    ("1138_bus", "-A", None),
    ("bcsstk03", "-A", None),
    ("plsk1919", "A", None),
    ("mhd1280b", "-iA", None),
    ("qc324", "-iA", None),
    ("young1c", "A", 33.2),
    ("pde2961", "-A", None),
    ("rdb3200l", "A", 0.107),
    ("west0989", "A", 133.0),
    ("cage8", "A-I", None),
    ("fs_183_6", "-A", None),
    ("tols4000", "A", None),
]


def apply_operator(A, op):
    A = sp.csr_matrix(A)
    if op == "A":
        return A
    if op == "-A":
        return -A
    if op == "-iA":
        return ((-1j) * A.astype(complex)).tocsr()
    if op == "A-I":
        return (A - sp.identity(A.shape[0], format="csr")).tocsr()
    raise ValueError(op)


def shared(grid=NORM_GRID, notes=None):
    from krylom_tools import read_mtx

    if not os.path.isdir(MATRICES):
        if notes is not None:
            notes.append("%s is absent: the shared matrices are skipped" % MATRICES)
        return []
    probs = []
    for i, (name, op, abscissa) in enumerate(SHARED):
        path = os.path.join(MATRICES, name + ".mtx")
        if not os.path.exists(path):
            if notes is not None:
                notes.append("%s is absent: skipped" % path)
            continue
        A = apply_operator(read_mtx(path), op)
        n = A.shape[0]
        if op == "A-I":
            v = probability_start(n, 100 + i)
        elif A.dtype.kind == "c":
            v = complex_start(n, 100 + i)
        else:
            v = real_start(n, 100 + i)
        for t in times_for(A, grid, abscissa):
            probs.append(BenchCase(name, "matrices", A, v, t, "%s with %s" % (op, name)))
    return probs


def suite(grid=NORM_GRID, notes=None):
    return shared(grid, notes) + generated(grid)


# --------------------------------------------------------------------------
# Scaling: heat at ||t*A||_1 = 16 from n = 1e2 up.

SCALING_NORM = 16.0


def scaling_sizes(max_n):
    """Grid sides k for d = 2 and 3 with k^d near 1e2, 1e3, ... up to max_n."""
    out = []
    for d in (2, 3):
        e = 2
        while 10 ** e <= max_n * 1.0001:
            out.append((d, int(round(10 ** (e / d)))))
            e += 1
    return out


def scaling_problem(d, k):
    A, v, exact, how, _ = heat(k, d)
    t = SCALING_NORM / (4.0 * d)
    return BenchCase("heat%dd" % d, "scaling", A, v, t, "-Laplacian, %d-D, k = %d" % (d, k), exact, how)
