// Writes the 3-D framework's sample data into the package directory given as the only argument:
//   rova/resources/textures/box.png   a 64 x 64 RGB picture of four plain quadrants (top-left red,
//                                     top-right green, bottom-left blue, bottom-right white), so
//                                     that orientation and channel order show at a glance;
//   rova/resources/robots/arm/...     a small stand-in robot arm (URDF with box, cylinder, sphere
//                                     and mesh visuals; its link meshes as text OBJ and ASCII STL),
//                                     simplified shapes made here, not any real robot's model.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

namespace fs = std::filesystem;

namespace {

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeBox(const fs::path& path) {
    fs::create_directories(path.parent_path());
    cv::Mat img(64, 64, CV_8UC3);
    // OpenCV holds blue-green-red; the file gets red-green-blue.
    img(cv::Rect(0, 0, 32, 32)).setTo(cv::Scalar(0, 0, 255));
    img(cv::Rect(32, 0, 32, 32)).setTo(cv::Scalar(0, 255, 0));
    img(cv::Rect(0, 32, 32, 32)).setTo(cv::Scalar(255, 0, 0));
    img(cv::Rect(32, 32, 32, 32)).setTo(cv::Scalar(255, 255, 255));
    if (!cv::imwrite(path.string(), img)) throw std::runtime_error("cannot write " + path.string());
}

// A unit cube authored y-up (as model files usually are), one material of its own.
const char* const kLinkObj = R"(# stand-in link mesh: a 0.1 x 0.1 x 0.1 cube, y up
mtllib link.mtl
o link
v -0.05 -0.05 -0.05
v 0.05 -0.05 -0.05
v 0.05 0.05 -0.05
v -0.05 0.05 -0.05
v -0.05 -0.05 0.05
v 0.05 -0.05 0.05
v 0.05 0.05 0.05
v -0.05 0.05 0.05
usemtl link_grey
f 1 3 2
f 1 4 3
f 5 6 7
f 5 7 8
f 1 2 6
f 1 6 5
f 4 8 7
f 4 7 3
f 1 5 8
f 1 8 4
f 2 3 7
f 2 7 6
)";

const char* const kLinkMtl = R"(newmtl link_grey
Ka 0.2 0.2 0.2
Kd 0.6 0.6 0.6
Ks 0.1 0.1 0.1
Ns 10
d 1
)";

// A flat tool plate as an ASCII STL.
const char* const kToolStl = R"(solid tool
facet normal 0 0 1
 outer loop
  vertex -0.02 -0.02 0
  vertex 0.02 -0.02 0
  vertex 0.02 0.02 0
 endloop
endfacet
facet normal 0 0 1
 outer loop
  vertex -0.02 -0.02 0
  vertex 0.02 0.02 0
  vertex -0.02 0.02 0
 endloop
endfacet
endsolid tool
)";

const char* const kArmUrdf = R"(<?xml version="1.0"?>
<!-- A stand-in three-joint arm for the kit's samples and tests. -->
<robot name="arm">
  <link name="base">
    <visual>
      <geometry><box size="0.2 0.2 0.05"/></geometry>
      <material name="dark"><color rgba="0.2 0.2 0.2 1"/></material>
    </visual>
  </link>
  <link name="upper">
    <visual>
      <origin xyz="0 0 0.15" rpy="0 0 0"/>
      <geometry><cylinder radius="0.03" length="0.3"/></geometry>
      <material name="blue"><color rgba="0.1 0.3 0.9 1"/></material>
    </visual>
  </link>
  <link name="lower">
    <visual>
      <origin xyz="0 0 0.1"/>
      <geometry><mesh filename="meshes/link.obj" scale="1 1 2"/></geometry>
    </visual>
  </link>
  <link name="tool">
    <visual>
      <geometry><sphere radius="0.02"/></geometry>
    </visual>
    <visual>
      <geometry><mesh filename="meshes/tool.stl"/></geometry>
    </visual>
  </link>
  <joint name="shoulder" type="revolute">
    <parent link="base"/>
    <child link="upper"/>
    <origin xyz="0 0 0.025" rpy="0 0 0"/>
    <axis xyz="0 0 1"/>
    <limit lower="-3.14" upper="3.14"/>
  </joint>
  <joint name="elbow" type="revolute">
    <parent link="upper"/>
    <child link="lower"/>
    <origin xyz="0 0 0.3" rpy="0 0 0"/>
    <axis xyz="0 1 0"/>
    <limit lower="-2" upper="2"/>
  </joint>
  <joint name="slide" type="prismatic">
    <parent link="lower"/>
    <child link="tool"/>
    <origin xyz="0 0 0.2"/>
    <axis xyz="0 0 1"/>
    <limit lower="0" upper="0.05"/>
  </joint>
</robot>
)";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tavex_rova_datagen <package dir>\n";
        return 2;
    }
    try {
        const fs::path root = fs::path(argv[1]) / "rova" / "resources";
        writeBox(root / "textures" / "box.png");
        const fs::path arm = root / "robots" / "arm";
        writeText(arm / "arm.urdf", kArmUrdf);
        writeText(arm / "meshes" / "link.obj", kLinkObj);
        writeText(arm / "meshes" / "link.mtl", kLinkMtl);
        writeText(arm / "meshes" / "tool.stl", kToolStl);
    } catch (const std::exception& e) {
        std::cerr << "tavex_rova_datagen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
