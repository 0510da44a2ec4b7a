// Writes the sensor-body models the gel items load into the package directory given as the only
// argument. They are simplified stand-in shapes made here, not the makers' CAD models: text OBJ
// with one material per object (so that loaders keep every object a mesh of its own), shell first
// and gel sheet last.
//   rova/resources/objects/GelSlim_obj/GelSlim.obj (+ .mtl, pad.png)
//       a box body (mesh 0) and a textured pad quad (mesh 1) whose texture coordinates run to 10;
//   halo/assets/m4-ha/vm_m4-ha.obj (+ .mtl)
//       a translucent half-tube shell (mesh 0) and the gel sheet (last mesh): a strip whose
//       vertices lie only on its two long edges y = +-1.0 and follow, in cm, the same arc as the
//       generated finite-element pad (axis through (1.09, *, 2.865), radius 2.865, 35 mm of arc),
//       so the force field's nodes / 10 land on the drawn gel;
//   halo/assets/m4-ke/vm_m4-ke.obj, halo/assets/thimble/shell.obj (+ .mtl)
//       box-like and dome-like shells for the flat and the tip-shaped sensors.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace fs = std::filesystem;

namespace {

struct Obj {
    std::ostringstream text;
    int next = 1;  // OBJ indices start at 1

    int vertex(double x, double y, double z) {
        text << "v " << x << ' ' << y << ' ' << z << '\n';
        return next++;
    }
    void face(int a, int b, int c) { text << "f " << a << ' ' << b << ' ' << c << '\n'; }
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
    Obj obj;
    obj.text << "# stand-in halo sensor: shell and gel sheet (simplified shapes, cm)\n"
             << "mtllib vm_m4-ha.mtl\n";
    const double ax = 1.09, az = 2.865, radius = 2.865, half = 1.75 / radius;
    const int segments = 48;
    // Shell: a half-tube just outside the gel's arc, wider along y, open towards the axis.
    obj.object("shell", "shell_grey");
    std::vector<int> lo, hi;
    for (int i = 0; i <= segments; ++i) {
        const double phi = -1.3 * half + 2.6 * half * i / segments, r = radius + 0.3;
        const double x = ax + r * std::sin(phi), z = az - r * std::cos(phi);
        lo.push_back(obj.vertex(x, -1.3, z));
        hi.push_back(obj.vertex(x, 1.3, z));
    }
    for (int i = 0; i < segments; ++i) obj.quad(lo[i], lo[i + 1], hi[i + 1], hi[i]);
    // Gel sheet: vertices on its two long edges only, ordered along x (monotone along the arc).
    obj.object("gel", "gel_white");
    lo.clear();
    hi.clear();
    for (int i = 0; i <= segments; ++i) {
        const double phi = -half + 2 * half * i / segments;
        const double x = ax + radius * std::sin(phi), z = az - radius * std::cos(phi);
        lo.push_back(obj.vertex(x, -1.0, z));
        hi.push_back(obj.vertex(x, 1.0, z));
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
