// numpy.linspace, the one the whole kit uses.
#pragma once

#include <vector>

namespace tavex {

// `num` values evenly spaced from `start` to `stop`, both included: start + i * step in double
// precision, the last value exactly `stop`. One value is `start`; none when num <= 0.
inline std::vector<double> linspace(double start, double stop, int num) {
    std::vector<double> out(num > 0 ? static_cast<std::size_t>(num) : 0);
    if (num == 1) out[0] = start;
    if (num > 1) {
        const double step = (stop - start) / (num - 1);
        for (int i = 0; i < num; ++i) out[i] = start + i * step;
        out[num - 1] = stop;
    }
    return out;
}

}  // namespace tavex
