// Small helpers shared by the gel geometry and the gel models.
#pragma once

#include <vector>

#include "utils/linspace.h"

namespace tavex::fem::detail {

// n float32 values evenly spaced from a to b, both included (computed in double).
inline std::vector<float> linspace_f(double a, double b, int n) {
    const std::vector<double> values = linspace(a, b, n);
    return std::vector<float>(values.begin(), values.end());
}

}  // namespace tavex::fem::detail
