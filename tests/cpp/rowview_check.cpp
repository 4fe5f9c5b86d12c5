// Checks that the integrator's row-grouped product gives bit for bit the
// result of zgcoov, on stores with unsorted entries, repeated (row, column)
// pairs, empty rows, explicit zeros and values spanning the exponent range.
// Exit status 0 when every case agrees.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "../../src/module/cmat.hpp"
#include "../../src/module/rowview.hpp"

using krylom::cplx;

namespace {

double wide(std::mt19937_64& gen) {
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    std::uniform_int_distribution<int> expo(-300, 300);
    return std::ldexp(mant(gen), expo(gen));
}

// sorted_rows: the entries come row by row (nondecreasing ia), as from a CSR
// matrix, with repeated rows and, when nz < n, empty ones.
bool check(int n, int nz, bool all_rows, bool wide_values, unsigned seed, bool sorted_rows = false) {
    std::mt19937_64 gen(seed);
    std::uniform_int_distribution<int> index(1, n);
    std::normal_distribution<double> normal;
    auto value = [&] { return wide_values ? wide(gen) : normal(gen); };
    krylom::cmat.n = n;
    krylom::cmat.nz = nz;
    for (int k = 0; k < nz; ++k) {
        krylom::cmat.ia[k] = sorted_rows ? static_cast<int>(1 + static_cast<long long>(k) * n / nz)
                             : all_rows && k < n ? k + 1 : index(gen);
        krylom::cmat.ja[k] = index(gen);
        krylom::cmat.a[k] = k % 17 == 0 ? cplx(0.0, -0.0) : cplx(value(), value());
    }
    std::vector<cplx> x(n), y1(n, cplx(5.0, 5.0)), y2(n, cplx(-3.0, 1.0));
    for (auto& xi : x) xi = cplx(value(), value());
    krylom::zgcoov(x.data(), y1.data());
    krylom::row_view.build(krylom::cmat);
    krylom::row_view.apply(x.data(), y2.data());
    const bool same = std::memcmp(y1.data(), y2.data(), sizeof(cplx) * n) == 0;
    if (!same) std::printf("mismatch: n=%d nz=%d all_rows=%d seed=%u\n", n, nz, all_rows, seed);
    return same;
}

}  // namespace

int main() {
    bool ok = true;
    const int sizes[][2] = {{1, 1}, {2, 0}, {10, 40}, {300, 299}, {2500, 50000}, {100000, 50000},
                            {5000000, 30000}};
    unsigned seed = 1;
    for (const auto& s : sizes)
        for (bool all_rows : {false, true})
            for (bool wide_values : {false, true}) ok = check(s[0], s[1], all_rows, wide_values, seed++) && ok;
    for (const auto& s : sizes) ok = check(s[0], s[1], false, true, seed++, true) && ok;
    std::printf(ok ? "row view agrees with zgcoov bit for bit\n" : "row view differs\n");
    return ok ? 0 : 1;
}
