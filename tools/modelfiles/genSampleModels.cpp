// Writes the sample 3-D model files the tests load: small hand-made Wavefront OBJ/MTL text files
// and one PNG texture. They are simplified stand-ins made for the tests (a box, a square, single
// triangles), not models of any real object.
//
//   tavex_sample_models <folder>
//
// <folder>/three/three.obj    three objects: a box (material "red"), a textured square
//                             (material "textured", map_Kd checker.png) and a triangle without
//                             texture coordinates (material "blue")
// <folder>/三维模型/three.obj  the same files in a folder whose name has CJK ideographs
// <folder>/tri/tri.obj        one triangle (1,2,3) (1,2,4) (2,2,3) with the normal (0,1,0)
// <folder>/bare/bare.obj      the same triangle without normals
// <folder>/mixed/mixed.obj    faces, a line and a point in one object
// <folder>/outside/outside.obj a square whose texture paths lie outside its folder
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A 4 x 4 checkerboard of red and white texels.
void checker(const fs::path& path) {
    cv::Mat img(4, 4, CV_8UC3);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            img.at<cv::Vec3b>(y, x) =
                (x + y) % 2 == 0 ? cv::Vec3b(0, 0, 255) : cv::Vec3b(255, 255, 255);  // BGR
    if (!cv::imwrite(path.string(), img)) throw std::runtime_error("cannot write " + path.string());
}

const char* const three_obj = R"(# Sample model: three objects (a stand-in made for the tests)
mtllib three.mtl
o box
v -0.5 -0.5 -0.5
v 0.5 -0.5 -0.5
v 0.5 0.5 -0.5
v -0.5 0.5 -0.5
v -0.5 -0.5 0.5
v 0.5 -0.5 0.5
v 0.5 0.5 0.5
v -0.5 0.5 0.5
usemtl red
f 1 4 3 2
f 5 6 7 8
f 1 2 6 5
f 2 3 7 6
f 3 4 8 7
f 4 1 5 8
o square
v 1 0 0
v 2 0 0
v 2 1 0
v 1 1 0
vt 0 0
vt 1 0
vt 1 1
vt 0 1
vn 0 0 1
usemtl textured
f 9/1/1 10/2/1 11/3/1 12/4/1
o triangle
v 3 0 0
v 4 0 0
v 3 1 0
usemtl blue
f 13 14 15
)";

const char* const three_mtl = R"(# Materials of the sample model
newmtl red
Ka 0.1 0 0
Kd 0.8 0 0
Ks 0.5 0.5 0.5
Ns 32
d 1

newmtl textured
Ka 0.2 0.2 0.2
Kd 1 1 1
Ks 0 0 0
Ns 8
d 0.5
map_Kd checker.png

newmtl blue
Ka 0 0 0.1
Kd 0 0 0.8
Ks 0.2 0.2 0.2
Ns 10
d 1
)";

const char* const tri_obj = R"(# Sample model: one triangle facing +y
v 1 2 3
v 1 2 4
v 2 2 3
vn 0 1 0
f 1//1 2//1 3//1
)";

const char* const bare_obj = R"(# Sample model: one triangle facing +y, without normals
v 1 2 3
v 1 2 4
v 2 2 3
f 1 2 3
)";

const char* const mixed_obj = R"(# Sample model: faces, a line and a point in one object
v 0 0 0
v 1 0 0
v 1 1 0
v 0 1 0
v 2 2 0
f 1 2 3
l 3 4
p 5
f 2 4 3
)";

const char* const outside_obj = R"(# Sample model: a square whose textures lie outside its folder
mtllib outside.mtl
v 0 0 0
v 1 0 0
v 1 1 0
v 0 1 0
vt 0 0
vt 1 0
vt 1 1
vt 0 1
usemtl escaping
f 1/1 2/2 3/3 4/4
)";

const char* const outside_mtl = R"(newmtl escaping
Kd 1 1 1
map_Kd ../three/checker.png
map_Ks /etc/hostname
)";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tavex_sample_models <folder>\n";
        return 2;
    }
    try {
        const fs::path root(argv[1]);
        for (const fs::path& dir : {root / "three", root / fs::u8path("三维模型")}) {
            write(dir / "three.obj", three_obj);
            write(dir / "three.mtl", three_mtl);
            checker(dir / "checker.png");
        }
        write(root / "tri" / "tri.obj", tri_obj);
        write(root / "bare" / "bare.obj", bare_obj);
        write(root / "mixed" / "mixed.obj", mixed_obj);
        write(root / "outside" / "outside.obj", outside_obj);
        write(root / "outside" / "outside.mtl", outside_mtl);
        write(root / "stamp", "sample models written\n");
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
