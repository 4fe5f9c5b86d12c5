"""A Markov chain's distribution over time: a queue with one server and room
for 499 customers, customers arriving at rate 0.8 and served at rate 1, that
starts empty. The distribution p obeys p' = Q p with the generator Q, whose
columns sum to 0, so p(t) = exp(t Q) p(0).

The exact p(t) is a probability vector at every time (mass 1, entries >= 0)
and tends to the stationary distribution p_k ~ 0.8^k."""
import numpy as np

from krylom_tools import expmv
from krylom_tools.examples import markov, stationary


def main(states=500, arrival=0.8, service=1.0):
    p = markov(states, arrival, service)     # A = Q, v = e_1 (empty queue)
    pi = stationary(states, arrival, service)
    times = [0.1, 1.0, 10.0, 100.0, 1000.0]
    P, info = expmv(p.A, p.v, times, tol=p.tol, m=p.m)
    P = P.real                                # Q and p(0) are real

    print("queue with %d states: n = %d, nz = %d" % (states, states, p.A.nnz))
    print("       t   sum(p) - 1   min(p)      mean queue   ||p - pi||_1")
    for t, row in zip(times, P):
        print("%8g   %10.2e   %10.2e   %10.4f   %10.3e"
              % (t, row.sum() - 1.0, row.min(), np.dot(np.arange(states), row),
                 np.abs(row - pi).sum()))
    print("stationary mean queue length: %.4f" % np.dot(np.arange(states), pi))
    print(info.describe())
    return times, P, info


if __name__ == "__main__":
    main()
