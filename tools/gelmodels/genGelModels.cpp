// Writes the sensor-body models the gel items load into the package directory given as the only
// argument. They are simplified stand-in shapes made here, not the makers' CAD models: text OBJ
// with one material per object (so that loaders keep every object a mesh of its own), shell first
// and gel sheet last.
//   rova/resources/objects/GelSlim_obj/GelSlim.obj (+ .mtl, pad.png)
//       a box body (mesh 0) and a textured pad quad (mesh 1) whose texture coordinates run to 10;
//   halo/assets/m4-ha/vm_m4-ha.obj (+ .mtl)
//       a translucent body behind the gel (mesh 0: a closed prism whose front follows the pad's
//       arc just under the gel's base) and the gel sheet (last mesh): a strip whose vertices lie
//       only on its two long edges y = +-1.0 and follow, in cm, the pad's profile of
//       tools/halopad/haloPad.h, the same surface as the generated finite-element pad, so the
//       force field's nodes / 10 land on the drawn gel. That profile is convex outwards, faces
//       22 degrees above +x at its middle and lies inside the halo item's x-z window (x 0 to 1.8,
//       z 1 to 5), top end first along x, so the item's rest normals point out of the gel;
//   halo/assets/m4-ke/vm_m4-ke.obj, halo/assets/thimble/shell.obj (+ .mtl)
//       box-like and dome-like shells for the flat and the tip-shaped sensors.
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "haloPad.h"

namespace fs = std::filesystem;

namespace {

struct Obj {
    std::ostringstream text;
    int next = 1;                               // OBJ indices start at 1
    std::vector<std::array<double, 3>> points;  // written so far, index - 1

    int vertex(double x, double y, double z) {
        text << "v " << x << ' ' << y << ' ' << z << '\n';
        points.push_back({x, y, z});
        return next++;
    }
    void face(int a, int b, int c) { text << "f " << a << ' ' << b << ' ' << c << '\n'; }
    // A triangle wound so that its normal points away from `inside` (for convex solids).
    void face_away(int a, int b, int c, const std::array<double, 3>& inside) {
        const auto &p = points[a - 1], &q = points[b - 1], &r = points[c - 1];
        double n[3], out = 0;
        for (int k = 0; k < 3; ++k) {
            const int i = (k + 1) % 3, j = (k + 2) % 3;
            n[k] = (q[i] - p[i]) * (r[j] - p[j]) - (q[j] - p[j]) * (r[i] - p[i]);
        }
        for (int k = 0; k < 3; ++k) out += n[k] * (p[k] - inside[k]);
        out >= 0 ? face(a, b, c) : face(a, c, b);
    }
    void quad(int a, int b, int c, int d) {
        face(a, b, c);
        face(a, c, d);
    }
    void object(const std::string& name, const std::string& material) {
        text << "o " << name << "\nusemtl " << material << '\n';
    }
    // An axis-aligned box, faces wound outwards.
    void box(double x0, double y0, double z0, double x1, double y1, double z1) {
        const int a = vertex(x0, y0, z0), b = vertex(x1, y0, z0), c = vertex(x1, y1, z0),
                  d = vertex(x0, y1, z0), e = vertex(x0, y0, z1), f = vertex(x1, y0, z1),
                  g = vertex(x1, y1, z1), h = vertex(x0, y1, z1);
        quad(a, d, c, b);
        quad(e, f, g, h);
        quad(a, b, f, e);
        quad(d, h, g, c);
        quad(a, e, h, d);
        quad(b, c, g, f);
    }
};

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string material(const std::string& name, double grey, double opacity,
                     const std::string& map = "") {
    std::ostringstream m;
    m << "newmtl " << name << "\nKa " << grey * 0.4 << ' ' << grey * 0.4 << ' ' << grey * 0.4
      << "\nKd " << grey << ' ' << grey << ' ' << grey << "\nKs 0.2 0.2 0.2\nNs 10\nd " << opacity
      << '\n';
    if (!map.empty()) m << "map_Kd " << map << '\n';
    return m.str() + '\n';
}

void gelslim(const fs::path& dir) {
    Obj obj;
    obj.text
        << "# stand-in GelSlim body and pad (simplified shapes, model units = 0.1 item units)\n"
        << "mtllib GelSlim.mtl\n";
    obj.object("body", "body_grey");
    obj.box(-8, -10, -30, 8, 10, -0.5);
    obj.object("pad", "pad_checker");
    for (auto [u, v] : {std::pair{0, 0}, {10, 0}, {10, 10}, {0, 10}})
        obj.text << "vt " << u << ' ' << v << '\n';
    obj.text << "vn 0 0 1\n";
    const int a = obj.vertex(-7.5, -9.5, -0.45), b = obj.vertex(7.5, -9.5, -0.45),
              c = obj.vertex(7.5, 9.5, -0.45), d = obj.vertex(-7.5, 9.5, -0.45);
    obj.text << "f " << a << "/1/1 " << b << "/2/1 " << c << "/3/1\n";
    obj.text << "f " << a << "/1/1 " << c << "/3/1 " << d << "/4/1\n";
    write(dir / "GelSlim.obj", obj.text.str());
    write(dir / "GelSlim.mtl",
          material("body_grey", 0.6, 1.0) + material("pad_checker", 1.0, 1.0, "pad.png"));
    cv::Mat pad(64, 64, CV_8UC3);
    for (int r = 0; r < 64; ++r)
        for (int c = 0; c < 64; ++c)
            pad.at<cv::Vec3b>(r, c) =
                ((r / 8 + c / 8) % 2) ? cv::Vec3b(200, 200, 200) : cv::Vec3b(90, 90, 90);
    if (!cv::imwrite((dir / "pad.png").string(), pad))
        throw std::runtime_error("cannot write pad.png");
}

void halo(const fs::path& dir) {
    namespace pad = tavex::halopad;
    Obj obj;
    obj.text << "# stand-in halo sensor: body and gel sheet (simplified shapes, cm)\n"
             << "mtllib vm_m4-ha.mtl\n";
    const int segments = 48;
    auto cm = [](const pad::Point& p) { return pad::Point{p[0] / 10, p[1] / 10, p[2] / 10}; };
    // Body: a prism across y (+-1.3) whose section is the pad's arc 0.5 mm under the gel's base,
    // 2 mm longer at each end, closed by a flat back 12 mm further in.
    obj.object("shell", "shell_grey");
    std::vector<pad::Point> section;
    for (int i = 0; i <= segments; ++i) {
        const double s = -2 + (pad::kLength + 4) * i / segments;
        section.push_back(cm(pad::point(s, pad::kThickness + 0.5, 0)));
    }
    for (double s : {pad::kLength + 2, -2.0})
        section.push_back(cm(pad::point(s, pad::kThickness + 12.5, 0)));
    pad::Point inside{0, 0, 0};
    for (const auto& p : section)
        for (int k = 0; k < 3; ++k) inside[k] += p[k] / static_cast<double>(section.size());
    std::vector<int> lo, hi;
    for (const auto& p : section) {
        lo.push_back(obj.vertex(p[0], -1.3, p[2]));
        hi.push_back(obj.vertex(p[0], 1.3, p[2]));
    }
    const int n = static_cast<int>(section.size());
    for (int i = 0; i < n; ++i) {
        const int j = (i + 1) % n;
        obj.face_away(lo[i], lo[j], hi[j], inside);
        obj.face_away(lo[i], hi[j], hi[i], inside);
    }
    for (int i = 1; i + 1 < n; ++i) {  // the convex end caps, as fans
        obj.face_away(lo[0], lo[i], lo[i + 1], inside);
        obj.face_away(hi[0], hi[i], hi[i + 1], inside);
    }
    // Gel sheet: vertices on its two long edges only, x growing along the profile.
    obj.object("gel", "gel_white");
    lo.clear();
    hi.clear();
    for (int i = 0; i <= segments; ++i) {
        const double s = pad::kLength * i / segments;
        const pad::Point left = cm(pad::point(s, 0, -pad::kWidth / 2)),
                         right = cm(pad::point(s, 0, pad::kWidth / 2));
        lo.push_back(obj.vertex(left[0], left[1], left[2]));
        hi.push_back(obj.vertex(right[0], right[1], right[2]));
    }
    for (int i = 0; i < segments; ++i) obj.quad(lo[i], hi[i], hi[i + 1], lo[i + 1]);
    write(dir / "vm_m4-ha.obj", obj.text.str());
    write(dir / "vm_m4-ha.mtl", material("shell_grey", 0.5, 0.6) + material("gel_white", 0.9, 1.0));
}

void keel(const fs::path& dir) {
    Obj obj;
    obj.text << "# stand-in keel sensor: a box shell and a flat gel (simplified shapes, cm)\n"
             << "mtllib vm_m4-ke.mtl\n";
    obj.object("shell", "shell_grey");
    // Authored in the item frame under its gel (x within +-1, y from -0.05 to 3.164, z below
    // -1.05, out of the depth camera's reach), then mapped into the model frame:
    // model (x, y, z) = (y_i + 1.32, z_i + 2.2, x_i).
    obj.box(-0.05 + 1.32, -3.0 + 2.2, -1.0, 3.164 + 1.32, -1.05 + 2.2, 1.0);
    obj.object("gel", "gel_white");
    obj.quad(obj.vertex(0.1 + 1.32, 2.2, -0.865), obj.vertex(3.014 + 1.32, 2.2, -0.865),
             obj.vertex(3.014 + 1.32, 2.2, 0.865), obj.vertex(0.1 + 1.32, 2.2, 0.865));
    write(dir / "vm_m4-ke.obj", obj.text.str());
    write(dir / "vm_m4-ke.mtl", material("shell_grey", 0.5, 0.6) + material("gel_white", 0.9, 1.0));
}

void thimble(const fs::path& dir) {
    Obj obj;
    obj.text << "# stand-in thimble sensor shell: half an ellipsoid (simplified shape, cm)\n"
             << "mtllib shell.mtl\n";
    obj.object("shell", "shell_grey");
    const int rows = 12, cols = 24;
    const double b = 1.2, a = 1.9;
    std::vector<std::vector<int>> v(rows + 1);
    for (int r = 0; r <= rows; ++r)
        for (int c = 0; c <= cols; ++c) {
            const double theta = M_PI / 2 * r / rows, phi = M_PI * c / cols;
            // Turned -90 degrees about z; the item turns it back.
            const double x = b * std::sin(theta) * std::cos(phi), y = a * std::cos(theta),
                         z = b * std::sin(theta) * std::sin(phi);
            v[r].push_back(obj.vertex(y, -x, z));
        }
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) obj.quad(v[r][c], v[r + 1][c], v[r + 1][c + 1], v[r][c + 1]);
    write(dir / "shell.obj", obj.text.str());
    write(dir / "shell.mtl", material("shell_grey", 0.5, 0.6));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <package dir>\n";
        return 2;
    }
    const fs::path dir = argv[1];
    try {
        gelslim(dir / "rova/resources/objects/GelSlim_obj");
        halo(dir / "halo/assets/m4-ha");
        keel(dir / "halo/assets/m4-ke");
        thimble(dir / "halo/assets/thimble");
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return 0;
}
