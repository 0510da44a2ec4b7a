// Small helpers shared by the gel geometry and the gel models.
#pragma once

#include <vector>

namespace tavex::fem::detail {

// n (>= 2) float32 values evenly spaced from a to b, both included (computed in double).
inline std::vector<float> linspace_f(double a, double b, int n) {
    std::vector<float> v(n);
    const double step = (b - a) / (n - 1);
    for (int i = 0; i < n; ++i) v[i] = static_cast<float>(a + i * step);
    v[n - 1] = static_cast<float>(b);
    return v;
}

}  // namespace tavex::fem::detail
