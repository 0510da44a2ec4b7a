// A halo model for the inverse-mapping tests: its gel sheet is a flat strip whose profile runs
// straight from (x, z) = (0.4, 1.5) to (1.4, 4.5), inside the item's x-z window, with long edges
// at y = -1 and 1, so that (t, d) of any point works out by hand: point = P0 + t (P1 - P0) + d n.
// The shell (mesh 0) is a small triangle far outside that window.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace tavex::testing {

inline constexpr double kStripP0[2] = {0.4, 1.5}, kStripP1[2] = {1.4, 4.5};

inline std::filesystem::path write_strip_model(const std::filesystem::path& dir) {
    std::ofstream mtl(dir / "strip.mtl");
    mtl << "newmtl shell\nKd 0.5 0.5 0.5\nd 0.6\n\nnewmtl gel\nKd 0.9 0.9 0.9\n";
    std::ofstream obj(dir / "strip.obj");
    obj << "mtllib strip.mtl\no shell\nusemtl shell\n"
        << "v 8 0 8\nv 8.1 0 8\nv 8 0.1 8\nf 1 2 3\no gel\nusemtl gel\n";
    const int n = 10;
    for (int i = 0; i <= n; ++i) {
        const double x = kStripP0[0] + (kStripP1[0] - kStripP0[0]) * i / n;
        const double z = kStripP0[1] + (kStripP1[1] - kStripP0[1]) * i / n;
        obj << "v " << x << " -1 " << z << "\nv " << x << " 1 " << z << '\n';
    }
    for (int i = 0; i < n; ++i) {
        const int a = 4 + 2 * i;  // the edge pair of step i (after the shell's three vertices)
        obj << "f " << a << ' ' << a + 1 << ' ' << a + 3 << "\nf " << a << ' ' << a + 3 << ' '
            << a + 2 << '\n';
    }
    return dir / "strip.obj";
}

}  // namespace tavex::testing
