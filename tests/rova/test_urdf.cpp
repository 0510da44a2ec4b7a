// Robot models without a GL context: joints placing links (values clipped, motions worked out by
// hand), the URDF reader on small descriptions written into temporary folders (including faulty
// and hostile ones), and the robot's joint and link operations.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <thread>

#include "../support/test_support.h"
#include "exported_model.h"
#include "item_test_view.h"
#include "rova/items/Buffer.h"
#include "rova/items/GLAxisItem.h"
#include "rova/items/GLMeshItem.h"
#include "rova/items/GLModelItem.h"
#include "rova/items/GLURDFItem.h"
#include "utils/errors.h"
#include "utils/paths.h"

using rova::GLLinkItem;
using rova::GLURDFItem;
using rova::Joint;
using rova::Matrix4x4;
using rova::Vec3d;
using tavex::testing::TempDir;

namespace {

// A thread that makes one change. A change that waits for a paint puts the thread to sleep:
// blocked() waits for that instead of guessing how long the thread takes to get there, which a
// busy machine can stretch past any guess.
class ChangeThread {
public:
    explicit ChangeThread(std::function<void()> change)
        : thread_([this, change = std::move(change)] {
              tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
              change();
              done_ = true;
          }) {}
    ~ChangeThread() {
        if (thread_.joinable()) thread_.join();
    }
    ChangeThread(const ChangeThread&) = delete;
    ChangeThread& operator=(const ChangeThread&) = delete;

    // Waits until the thread sleeps, after more sleeps than `after` (so, given what an earlier
    // call said, it woke and blocked again); whether it did so with the change not yet done.
    bool blocked(int after = -1) {
        const bool stopped = tavex::testing::wait_until([&] {
            if (done_) return true;
            const auto sleeps = sleeps_so_far();
            return sleeps && *sleeps > after;
        });
        if (const auto sleeps = sleeps_so_far()) last_sleeps_ = *sleeps;
        return stopped && !done_;
    }
    // How many times the thread had gone to sleep when blocked() last saw it.
    int last_sleeps() const { return last_sleeps_; }
    bool done() const { return done_; }
    void join() { thread_.join(); }

private:
    // The thread's voluntary switches, while it sleeps; nothing while it runs.
    std::optional<int> sleeps_so_far() const {
        const pid_t tid = tid_;
        if (tid == 0) return std::nullopt;
        std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
        std::optional<int> sleeps;
        bool sleeping = false;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("State:", 0) == 0) {
                const auto state = line.find_first_not_of(" \t", 6);  // "S (sleeping)"
                sleeping = state != std::string::npos && line[state] == 'S';
            } else if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                sleeps = std::stoi(line.substr(line.find(':') + 1));
            }
        }
        return sleeping ? sleeps : std::nullopt;
    }

    std::atomic<pid_t> tid_{0};
    std::atomic<bool> done_{false};
    int last_sleeps_ = -1;
    std::thread thread_;  // last: it starts once the members it uses are made
};

void expectMatrix(const Matrix4x4& got, const Matrix4x4& want, double tol = 1e-5) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(got(r, c), want(r, c), tol) << r << "," << c;
}

void expectPoint(const Vec3d& got, const Vec3d& want, double tol = 1e-5) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tol) << "component " << k;
}

// The URDF text wrapped in a robot element, written to dir/name.
std::filesystem::path writeUrdf(const TempDir& dir, const std::string& body,
                                const std::string& name = "robot.urdf") {
    const auto path = dir / name;
    std::filesystem::create_directories(path.parent_path());
    tavex::testing::write_bytes(
        path, "<?xml version=\"1.0\"?>\n<robot name=\"r\">\n" + body + "\n</robot>\n");
    return path;
}

std::shared_ptr<GLURDFItem> load(const std::filesystem::path& path, bool axis = false) {
    return GLURDFItem::create({.urdf_path = path, .axis_visiable = axis});
}

const char* const kThreeJoints = R"(
  <link name="base"/><link name="a"/><link name="b"/><link name="c"/>
  <joint name="j1" type="fixed"><parent link="base"/><child link="a"/><origin xyz="0 0 1"/></joint>
  <joint name="j2" type="revolute"><parent link="a"/><child link="b"/><origin xyz="1 0 0"/>
    <axis xyz="0 0 1"/><limit lower="-1" upper="1"/></joint>
  <joint name="j3" type="prismatic"><parent link="b"/><child link="c"/><origin xyz="1 0 0"/>
    <axis xyz="1 0 0"/><limit lower="0" upper="0.5"/></joint>
)";

std::shared_ptr<rova::GLMeshItem> onlyMesh(const std::shared_ptr<rova::GLGraphicsItem>& item) {
    return std::dynamic_pointer_cast<rova::GLMeshItem>(item);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Joints and links

TEST(Joint, ValuesAreClippedAndPlaceTheChild) {
    struct Case {
        const char* what;
        std::string type;
        std::optional<Vec3d> axis;
        rova::Limit limit;
        double value, stored;
        Matrix4x4 motion;
    };
    const Matrix4x4 origin = Matrix4x4::fromTranslation(1, 2, 3);
    const std::vector<Case> cases = {
        {"revolute clipped to 1 rad",
         "revolute",
         Vec3d{0, 0, 1},
         {-1, 1},
         2.5,
         1.0,
         Matrix4x4::fromAxisAndAngle(0, 0, 1, 180.0 / std::numbers::pi)},
        {"prismatic clipped to 0.2",
         "prismatic",
         Vec3d{0, 0, 1},
         {0, 0.2},
         0.5,
         0.2,
         Matrix4x4::fromTranslation(0, 0, 0.2)},
        {"lower above upper: upper",
         "revolute",
         Vec3d{1, 0, 0},
         {1, -1},
         0.3,
         -1.0,
         Matrix4x4::fromAxisAndAngle(1, 0, 0, -180.0 / std::numbers::pi)},
        {"fixed stays at the origin", "fixed", std::nullopt, {0, 0}, 0.7, 0.0, Matrix4x4()},
        {"zero axis turns nothing", "revolute", Vec3d{0, 0, 0}, {-1, 1}, 0.5, 0.5, Matrix4x4()},
        {"continuous",
         "continuous",
         Vec3d{0, 1, 0},
         {-1000, 1000},
         3.0,
         3.0,
         Matrix4x4::fromAxisAndAngle(0, 1, 0, 3.0 * 180.0 / std::numbers::pi)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto parent = GLLinkItem::create("p"), child = GLLinkItem::create("c");
        Joint joint("j", parent, child, c.type, c.axis, c.limit, origin);
        EXPECT_EQ(child->parentItem(), parent.get());
        joint.set_value(c.value);
        EXPECT_DOUBLE_EQ(joint.value(), c.stored);
        expectMatrix(child->transform(), origin * c.motion);
        joint.set_value(std::nan(""));
        EXPECT_DOUBLE_EQ(joint.value(), c.stored);
    }
    // Starting value clipped into the limit; a new origin re-applies the value.
    auto p = GLLinkItem::create("p"), ch = GLLinkItem::create("c");
    Joint j("j", p, ch, "revolute", Vec3d{0, 0, 1}, rova::Limit{0.5, 1.0});
    EXPECT_DOUBLE_EQ(j.value(), 0.5);
    j.set_origin(origin);
    expectMatrix(ch->transform(),
                 origin * Matrix4x4::fromAxisAndAngle(0, 0, 1, 0.5 * 180.0 / std::numbers::pi));
}

TEST(Joint, RefusesBadTypesMissingPartsAndCycles) {
    auto a = GLLinkItem::create("a"), b = GLLinkItem::create("b");
    try {
        Joint("j", a, b, "planar", Vec3d{0, 0, 1}, rova::Limit{0, 1});
        ADD_FAILURE();
    } catch (const tavex::AssertionError& e) {
        EXPECT_STREQ(e.what(), "type must be revolute, prismatic or fixed");
    }
    EXPECT_THROW(Joint("j", a, b, "fixed"), tavex::TypeError);
    EXPECT_THROW(Joint("j", a, b, "revolute", std::nullopt, rova::Limit{0, 1}), tavex::TypeError);
    EXPECT_EQ(b->parentItem(), nullptr);
    // a -> b, then b -> a or a -> a would close a loop: refused, nothing moved.
    Joint ab("ab", a, b, "fixed", std::nullopt, rova::Limit{0, 0});
    const Matrix4x4 before = a->transform();
    EXPECT_THROW(Joint("ba", b, a, "revolute", Vec3d{0, 0, 1}, rova::Limit{-1, 1},
                       Matrix4x4::fromTranslation(5, 0, 0), 0.5),
                 tavex::ValueError);
    EXPECT_THROW(Joint("aa", a, a, "fixed", std::nullopt, rova::Limit{0, 0}), tavex::ValueError);
    EXPECT_EQ(a->parentItem(), nullptr);
    expectMatrix(a->transform(), before);
}

TEST(LinkItem, GizmoSwitchSetsVisualOpacity) {
    auto mesh = rova::GLMeshItem::create();
    auto link = GLLinkItem::create("l", {mesh});
    ASSERT_EQ(link->childItems().size(), 2u);
    EXPECT_EQ(link->childItems()[0], link->axis);
    EXPECT_FALSE(link->axis->visible());
    EXPECT_EQ(mesh->getMaterial()->opacity, 1.0);
    link->set_data(true);
    EXPECT_TRUE(link->axis->visible());
    EXPECT_EQ(mesh->getMaterial()->opacity, 0.5);
    link->set_data(false, false);
    EXPECT_EQ(mesh->getMaterial()->opacity, 1.0);
    EXPECT_FALSE(mesh->visible());
    EXPECT_TRUE(link->childLinks().empty());
    auto child = GLLinkItem::create("c");
    Joint j("j", link, child, "fixed", std::nullopt, rova::Limit{0, 0});
    ASSERT_EQ(link->childLinks().size(), 1u);
    EXPECT_EQ(link->childLinks()[0], child);
    EXPECT_TRUE(child->visible());
}

// ---------------------------------------------------------------------------------------------
// The reader

TEST(UrdfReader, FolderPathsNameTheFileAfterTheFolder) {
    TempDir dir;
    writeUrdf(dir, R"(<link name="only"/>)", "robots/arm/arm.urdf");
    writeUrdf(dir, R"(<link name="old"/>)", "robots/arm.old/arm.urdf");
    EXPECT_EQ(load(dir / "robots/arm")->base_link->name, "only");
    EXPECT_EQ(load(dir / "robots/arm.old")->base_link->name, "old");
    EXPECT_EQ(load(dir / "robots/arm/arm.urdf")->base_link->name, "only");
    EXPECT_THROW(load(dir / "robots/none.urdf"), tavex::FileNotFoundError);
}

TEST(UrdfReader, VisualsShapesMaterialsAndPlacements) {
    TempDir dir;
    auto path = writeUrdf(dir, R"(
  <link name="l">
    <visual><origin rpy="0 0 1.5707963" xyz="1 2 3"/>
      <geometry><box size="1 2 3"/></geometry></visual>
    <visual><geometry><cylinder radius="0.5" length="2"/></geometry>
      <material name="named-only"/></visual>
    <visual><geometry><sphere radius="1"/></geometry>
      <material><color rgba="1 0 0 0.5"/></material></visual>
    <visual><geometry><capsule radius="1" length="1"/></geometry></visual>
  </link>)");
    auto robot = load(path);
    auto& visuals = robot->get_link("l")->_visual_models;
    ASSERT_EQ(visuals.size(), 3u);  // the unknown shape is dropped
    expectMatrix(visuals[0]->transform(),
                 Matrix4x4::fromTranslation(1, 2, 3) * Matrix4x4::fromAxisAndAngle(0, 0, 1, 90));
    struct Want {
        double ambient0, diffuse0;
    };
    const Want want[3] = {{0.4, 0.7}, {0.42, 0.7}, {0.6, 1.0}};
    for (int i = 0; i < 3; ++i) {
        auto material = onlyMesh(visuals[static_cast<std::size_t>(i)])->getMaterial();
        EXPECT_NEAR(material->ambient.x(), want[i].ambient0, 1e-6) << i;
        EXPECT_NEAR(material->diffuse.x(), want[i].diffuse0, 1e-6) << i;
        EXPECT_EQ(material->opacity, 1.0) << i;  // reset by the gizmo switch at load
    }
    EXPECT_NEAR(onlyMesh(visuals[2])->getMaterial()->ambient.y(), 0.0, 1e-6);
    // The cylinder of length 2 spans z -1..1 in its own frame.
    const tavex::NdArray v = onlyMesh(visuals[1])->_mesh->_vertexes->data();
    double lo = 9, hi = -9;
    for (int64_t i = 0; i < v.shape()[0]; ++i) {
        lo = std::min(lo, v.at_flat(i * 3 + 2));
        hi = std::max(hi, v.at_flat(i * 3 + 2));
    }
    EXPECT_NEAR(lo, -1, 1e-6);
    EXPECT_NEAR(hi, 1, 1e-6);
    EXPECT_EQ(load(path, true)->get_link("l")->axis->visible(), true);
    EXPECT_EQ(onlyMesh(load(path, true)->get_link("l")->_visual_models[2])->getMaterial()->opacity,
              0.5);
}

TEST(UrdfReader, MeshVisualsAreTurnedScaledThenPlaced) {
    TempDir dir;
    std::filesystem::create_directories(dir / "meshes");
    tavex::testing::write_bytes(dir / "meshes/tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    auto path = writeUrdf(dir, R"(
  <link name="l">
    <visual><origin xyz="1 0 0"/>
      <geometry><mesh filename="meshes/tri.obj" scale="2 2 2"/><box size="1 1 1"/></geometry>
    </visual>
  </link>)");
    auto robot = load(path);
    auto& visuals = robot->get_link("l")->_visual_models;
    ASSERT_EQ(visuals.size(), 1u);
    auto model = std::dynamic_pointer_cast<rova::GLModelItem>(visuals[0]);
    ASSERT_TRUE(model);
    ASSERT_EQ(model->meshes.size(), 1u);
    // The file's (0, 1, 0) becomes (0, 0, 1) (y up to z up), then x2, then +1 in x.
    const tavex::NdArray v = model->meshes[0]->_vertexes->data();
    bool found = false;
    for (int64_t i = 0; i < v.shape()[0]; ++i)
        if (std::abs(v.at_flat(i * 3 + 2) - 1) < 1e-6) {
            found = true;
            expectPoint(visuals[0]->transform() *
                            Vec3d{v.at_flat(i * 3), v.at_flat(i * 3 + 1), v.at_flat(i * 3 + 2)},
                        {1, 0, 2});
        }
    EXPECT_TRUE(found);
    // A mesh file that is missing, or that is no model, fails the load with the model loader's
    // message.
    tavex::testing::write_bytes(dir / "meshes/notes.txt", "no model here\n");
    for (const char* mesh : {"meshes/missing.obj", "meshes/notes.txt"}) {
        auto broken =
            writeUrdf(dir,
                      std::string(R"(<link name="l"><visual><geometry><mesh filename=")") + mesh +
                          R"("/></geometry></visual></link>)",
                      "broken.urdf");
        try {
            load(broken);
            ADD_FAILURE() << mesh;
        } catch (const tavex::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("Assimp model failed to load"), std::string::npos)
                << mesh;
        }
    }
}

// A mesh name is joined to the description's folder as written: in the usual layout of urdf/
// beside meshes/, "../meshes/a.dae" is the mesh beside; an absolute name stands for itself. Both
// links get their visual, read as the importer library reads the files, and nothing is warned.
TEST(UrdfReader, MeshNamesLeadUpwardsOrStandForThemselves) {
    TempDir dir;
    tavex::testing::exportBoxAndTriangle("collada", dir / "meshes" / "a.dae");
    tavex::testing::exportBoxAndTriangle("glb2", dir / "elsewhere" / "b.glb");
    const auto absolute = std::filesystem::absolute(dir / "elsewhere" / "b.glb");
    std::vector<std::string> warnings;
    auto old = tavex::set_warn_sink(
        [&](std::string_view, std::string_view text) { warnings.emplace_back(text); });
    const auto robot = load(writeUrdf(
        dir,
        R"(<link name="up"><visual><geometry><mesh filename="../meshes/a.dae"/></geometry></visual>
  </link><link name="absolute"><visual><geometry><mesh filename=")" +
            absolute.string() + R"("/></geometry></visual></link>
  <joint name="j" type="fixed"><parent link="up"/><child link="absolute"/><origin/></joint>)",
        "urdf/robot.urdf"));
    tavex::set_warn_sink(old);
    EXPECT_EQ(warnings, std::vector<std::string>{});
    for (const auto& [link, file] :
         {std::pair{"up", dir / "meshes" / "a.dae"}, std::pair{"absolute", absolute}}) {
        const auto& visuals = robot->get_link(link)->_visual_models;
        ASSERT_EQ(visuals.size(), 1u) << link;
        const auto model = std::dynamic_pointer_cast<rova::GLModelItem>(visuals[0]);
        ASSERT_TRUE(model) << link;
        std::vector<unsigned> faces;
        const auto expected = tavex::testing::libraryMeshes(file, &faces);
        ASSERT_EQ(model->meshes.size(), expected.size()) << link;
        for (std::size_t m = 0; m < expected.size(); ++m) {
            EXPECT_EQ(model->meshes[m]->_indices->count(), faces[m]) << link;
            EXPECT_EQ(model->meshes[m]->_vertexes->count(),
                      static_cast<int64_t>(expected[m].size()))
                << link;
        }
    }
}

// In a package laid out as urdf/, meshes/ and materials/ with the package as asset root, a mesh
// reads its material library from materials/. A FIFO where a mesh file should be fails the load
// at once instead of making create() wait for a writer, and a mesh the importer crashes on
// (100,000 nested COLLADA nodes, past the reader's stack) fails it too: the process goes on.
TEST(UrdfReader, MeshFilesAreReadOnlyAsRegularFilesAndImportedApart) {
    TempDir dir;
    for (const char* folder : {"meshes", "materials"})
        std::filesystem::create_directories(dir / folder);
    tavex::testing::write_bytes(dir / "materials/m.mtl", "newmtl red\nKd 1 0 0\n");
    tavex::testing::write_bytes(dir / "meshes/tri.obj",
                                "mtllib ../materials/m.mtl\nusemtl red\nv 0 0 0\nv 1 0 0\nv 0 1 0\n"
                                "f 1 2 3\n");
    tavex::testing::FifoTrap fifo(dir / "meshes/pipe.obj");
    const auto robot = [&](const char* mesh) {
        return GLURDFItem::create(
            {.urdf_path = writeUrdf(dir,
                                    std::string(R"(<link name="l"><visual><geometry><mesh )"
                                                R"(filename="../meshes/)") +
                                        mesh + R"("/></geometry></visual></link>)",
                                    "urdf/r.urdf"),
             .asset_roots = {dir.path()}});
    };
    auto model = std::dynamic_pointer_cast<rova::GLModelItem>(
        robot("tri.obj")->get_link("l")->_visual_models.at(0));
    ASSERT_TRUE(model);
    EXPECT_EQ(model->getMaterial(0)->diffuse.x(), 1.0f);
    EXPECT_EQ(model->getMaterial(0)->diffuse.y(), 0.0f);
    EXPECT_THROW(robot("pipe.obj"), tavex::ValueError);
    std::string nodes;
    for (int i = 0; i < 100000; ++i) nodes += "<node>";
    for (int i = 0; i < 100000; ++i) nodes += "</node>";
    tavex::testing::write_bytes(dir / "meshes/deep.dae",
                                R"(<?xml version="1.0"?><COLLADA version="1.4.1">)"
                                R"(<library_visual_scenes><visual_scene id="s">)" +
                                    nodes +
                                    R"(</visual_scene></library_visual_scenes><scene>)"
                                    R"(<instance_visual_scene url="#s"/></scene></COLLADA>)");
    try {
        robot("deep.dae");
        ADD_FAILURE() << "read";
    } catch (const tavex::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("the importer crashed on it"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fifo.released());
}

// Published robots mostly give their visuals as COLLADA files: link meshes in .dae and .glb,
// written by the library's exporter, load as the library reads them.
TEST(UrdfReader, ColladaAndGltfLinkMeshesLoad) {
    TempDir dir;
    const std::pair<const char*, const char*> meshes[] = {{"collada", "m.dae"}, {"glb2", "m.glb"}};
    std::string links;
    for (const auto& [format, file] : meshes) {
        tavex::testing::exportBoxAndTriangle(format, dir / "meshes" / file);
        links += std::string(R"(<link name=")") + format +
                 R"("><visual><geometry><mesh filename="meshes/)" + file +
                 R"("/></geometry></visual></link>)";
    }
    const auto robot = load(writeUrdf(dir, links));
    for (const auto& [format, file] : meshes) {
        std::vector<unsigned> faces;
        const auto expected = tavex::testing::libraryMeshes(dir / "meshes" / file, &faces);
        const auto model = std::dynamic_pointer_cast<rova::GLModelItem>(
            robot->get_link(format)->_visual_models.at(0));
        ASSERT_TRUE(model) << format;
        ASSERT_EQ(model->meshes.size(), expected.size()) << format;
        for (std::size_t m = 0; m < expected.size(); ++m) {
            EXPECT_EQ(model->meshes[m]->_indices->count(), faces[m]) << format;
            EXPECT_EQ(model->meshes[m]->_vertexes->count(),
                      static_cast<int64_t>(expected[m].size()))
                << format;
        }
    }
}

TEST(UrdfReader, JointKindsOrderDuplicatesAndRoots) {
    TempDir dir;
    auto robot = load(writeUrdf(dir, R"(
  <joint name="c" type="continuous"><parent link="base"/><child link="x"/><origin/>
    <axis xyz="0 0 1"/></joint>
  <link name="base"/><link name="x"/><link name="y"/><link name="x"/><link name="lone"/>
  <joint name="f" type="fixed"><parent link="x"/><child link="y"/><origin xyz="0 0 1"/></joint>
  <joint name="f" type="fixed"><parent link="base"/><child link="lone"/><origin/></joint>)"));
    EXPECT_EQ(robot->get_links_name(), (std::vector<std::string>{"base", "x", "y", "lone"}));
    EXPECT_EQ(robot->base_link->name, "base");
    EXPECT_EQ(robot->get_joint("c")->limit, (rova::Limit{-1000, 1000}));
    EXPECT_FALSE(robot->get_joint("f")->axis);
    EXPECT_EQ(robot->get_joint("f")->limit, (rova::Limit{0, 0}));
    EXPECT_EQ(robot->get_joint("f")->child->name, "lone");
    EXPECT_EQ(robot->get_joints(false).size(), 2u);

    struct Bad {
        const char* what;
        std::string body;
    };
    const std::vector<Bad> bad = {
        {"no link", R"(<material name="m"/>)"},
        {"every link a child", R"(<link name="a"/><link name="b"/>
          <joint name="ab" type="fixed"><parent link="a"/><child link="b"/><origin/></joint>
          <joint name="ba" type="fixed"><parent link="b"/><child link="a"/><origin/></joint>)"},
        {"link joined to itself", R"(<link name="a"/>
          <joint name="aa" type="fixed"><parent link="a"/><child link="a"/><origin/></joint>)"},
        {"revolute without limit", R"(<link name="a"/><link name="b"/>
          <joint name="j" type="revolute"><parent link="a"/><child link="b"/><origin/>
          <axis xyz="0 0 1"/></joint>)"},
        {"unknown joint type", R"(<link name="a"/><link name="b"/>
          <joint name="j" type="planar"><parent link="a"/><child link="b"/><origin/></joint>)"},
        {"joint without origin", R"(<link name="a"/><link name="b"/>
          <joint name="j" type="fixed"><parent link="a"/><child link="b"/></joint>)"},
        {"child names no link", R"(<link name="a"/>
          <joint name="j" type="fixed"><parent link="a"/><child link="zz"/><origin/></joint>)"},
        {"visual without geometry", R"(<link name="a"><visual/></link>)"},
        {"number that is not one", R"(<link name="a"><visual><origin xyz="0 0 1,5"/>
          <geometry><sphere radius="1"/></geometry></visual></link>)"},
        {"not a finite number", R"(<link name="a"><visual>
          <geometry><sphere radius="nan"/></geometry></visual></link>)"},
        {"not XML", "<link name=\"a\">"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        EXPECT_ANY_THROW(load(writeUrdf(dir, b.body, "bad.urdf")));
    }
    try {
        load(writeUrdf(dir, bad[0].body, "bad.urdf"));
    } catch (const tavex::ValueError& e) {
        EXPECT_STREQ(e.what(), "No base link found");
    }
}

// Every number comes through one checked reader: a missing or malformed number, a box size that is
// not three numbers and a single number that is not one are the kit's ValueError naming the
// element and the attribute, never an escaped std::out_of_range.
TEST(UrdfReader, EveryNumberIsCheckedWhereItStands) {
    struct Case {
        const char* what;
        std::string body;
        std::string message;
    };
    auto joint = [](const std::string& inside) {
        return R"(<link name="a"/><link name="b"/>
          <joint name="j" type="revolute"><parent link="a"/><child link="b"/>)" +
               inside + "</joint>";
    };
    auto visual = [](const std::string& inside) {
        return R"(<link name="a"><visual>)" + inside + "</visual></link>";
    };
    const std::vector<Case> cases = {
        {"empty lower limit", joint(R"(<origin/><axis xyz="0 0 1"/><limit lower="" upper="1"/>)"),
         "<limit> attribute 'lower' must hold 1 number, not ''"},
        {"two upper limits", joint(R"(<origin/><axis xyz="0 0 1"/><limit lower="0" upper="1 2"/>)"),
         "<limit> attribute 'upper' must hold 1 number, not '1 2'"},
        {"short axis", joint(R"(<origin/><axis xyz="0 1"/><limit lower="0" upper="1"/>)"),
         "<axis> attribute 'xyz' must hold at least 3 numbers, not '0 1'"},
        {"short joint origin",
         joint(R"(<origin xyz="1 2"/><axis xyz="0 0 1"/><limit lower="0" upper="1"/>)"),
         "<origin> attribute 'xyz' must hold at least 3 numbers, not '1 2'"},
        {"short rpy", visual(R"(<origin rpy="0 1"/><geometry><sphere radius="1"/></geometry>)"),
         "<origin> attribute 'rpy' must hold at least 3 numbers, not '0 1'"},
        {"word after the rpy's third number",
         visual(R"(<origin rpy="0 0 0 x"/><geometry><sphere radius="1"/></geometry>)"),
         "<origin> attribute 'rpy': could not convert string to float: 'x'"},
        {"short scale", visual(R"(<geometry><mesh filename="m.obj" scale="2 2"/></geometry>)"),
         "<mesh> attribute 'scale' must hold at least 3 numbers, not '2 2'"},
        {"word in a box size", visual(R"(<geometry><box size="1 two 3"/></geometry>)"),
         "<box> attribute 'size': could not convert string to float: 'two'"},
        {"four-number box size", visual(R"(<geometry><box size="1 2 3 4"/></geometry>)"),
         "<box> attribute 'size' must hold 3 numbers, not '1 2 3 4'"},
        {"three-number colour", visual(R"(<geometry><sphere radius="1"/></geometry>
           <material><color rgba="1 0 0"/></material>)"),
         "<color> attribute 'rgba' must hold at least 4 numbers, not '1 0 0'"},
        {"word in a long colour", visual(R"(<geometry><sphere radius="1"/></geometry>
           <material><color rgba="1 0 0 1 red"/></material>)"),
         "<color> attribute 'rgba': could not convert string to float: 'red'"},
        {"two radii", visual(R"(<geometry><cylinder radius="1 2" length="1"/></geometry>)"),
         "<cylinder> attribute 'radius' must hold 1 number, not '1 2'"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            load(writeUrdf(dir, c.body, "bad.urdf"));
            ADD_FAILURE() << "read";
        } catch (const tavex::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Lists longer than they need to be (as published descriptions have them) load, and only their
// first numbers count: three of "xyz", "rpy" and "scale", four of "rgba".
TEST(UrdfReader, LongerListsUseTheirFirstNumbers) {
    TempDir dir;
    tavex::testing::write_bytes(dir / "tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    const Matrix4x4 turned =  // rpy 0 0 pi/2 at xyz 1 2 3
        Matrix4x4::fromTranslation(1, 2, 3) * Matrix4x4::fromAxisAndAngle(0, 0, 1, 90);
    struct Case {
        const char* what;
        std::string body;
        std::function<void(const GLURDFItem&)> check;
    };
    auto shape = [](const GLURDFItem& robot) { return robot.get_link("a")->_visual_models.at(0); };
    const std::vector<Case> cases = {
        {"five-number colour",
         R"(<link name="a"><visual><geometry><box size="1 1 1"/></geometry>
           <material><color rgba="1 0.5 0 0.25 0.9"/></material></visual></link>)",
         [&](const GLURDFItem& robot) {
             const auto material = onlyMesh(shape(robot))->getMaterial();
             expectPoint({material->ambient.x(), material->ambient.y(), material->ambient.z()},
                         {0.6, 0.3, 0});
             expectPoint({material->diffuse.x(), material->diffuse.y(), material->diffuse.z()},
                         {1, 0.5, 0});
         }},
        {"four-number visual origin",
         R"(<link name="a"><visual><origin xyz="1 2 3 4" rpy="0 0 1.5707963 5"/>
           <geometry><sphere radius="1"/></geometry></visual></link>)",
         [&](const GLURDFItem& robot) { expectMatrix(shape(robot)->transform(), turned); }},
        {"four-number joint origin and axis",
         R"(<link name="base"/><link name="a"/>
           <joint name="j" type="revolute"><parent link="base"/><child link="a"/>
             <origin xyz="1 2 3 4" rpy="0 0 1.5707963 5"/><axis xyz="0 0 1 7"/>
             <limit lower="-1" upper="1"/></joint>)",
         [&](const GLURDFItem& robot) {
             const auto joint = robot.get_joint("j");
             expectMatrix(joint->origin, turned);
             ASSERT_TRUE(joint->axis);
             expectPoint(*joint->axis, {0, 0, 1});
             expectMatrix(robot.get_link("a")->transform(), turned);
         }},
        {"four-number mesh scale",
         R"(<link name="a"><visual><origin xyz="1 2 3"/>
           <geometry><mesh filename="tri.obj" scale="2 3 4 5"/></geometry></visual></link>)",
         [&](const GLURDFItem& robot) {
             expectMatrix(shape(robot)->transform(),
                          Matrix4x4::fromTranslation(1, 2, 3) * Matrix4x4::fromScale(2, 3, 4));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<GLURDFItem> robot;
        ASSERT_NO_THROW(robot = load(writeUrdf(dir, c.body, "long.urdf")));
        c.check(*robot);
    }
}

// A link hangs under one joint. A second parent joint would move it and leave the first joint
// naming a parent the link no longer has.
TEST(UrdfReader, ALinkWithTwoParentJointsIsRefused) {
    TempDir dir;
    try {
        load(writeUrdf(dir, R"(<link name="base"/><link name="a"/><link name="b"/>
          <joint name="j1" type="fixed"><parent link="base"/><child link="b"/><origin/></joint>
          <joint name="j2" type="fixed"><parent link="a"/><child link="b"/><origin/></joint>)"));
        ADD_FAILURE() << "read";
    } catch (const tavex::ValueError& e) {
        EXPECT_STREQ(e.what(), "link 'b' has two parent joints, 'j1' and 'j2'");
    }
}

TEST(UrdfReader, PackageMeshNamesAreSaidToBeUnresolved) {
    TempDir dir;
    std::vector<std::string> warnings;
    auto old = tavex::set_warn_sink(
        [&](std::string_view, std::string_view text) { warnings.emplace_back(text); });
    auto robot = load(writeUrdf(dir, R"(<link name="l"><visual><geometry>
      <mesh filename="package://arm/meshes/base.stl"/></geometry></visual></link>)"));
    tavex::set_warn_sink(old);
    EXPECT_TRUE(robot->get_link("l")->_visual_models.empty());
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "mesh 'package://arm/meshes/base.stl': package:// names are not "
                            "resolved by this reader; name the file relative to the URDF's "
                            "folder: visual skipped"});
}

// Each link takes item labels (its node and its axis gizmo's items), and the scene graph has
// 2001: a robot too big for them fails saying so, and gives every label back.
TEST(UrdfReader, ARobotTooBigForTheItemLabelsSaysWhatRanOut) {
    std::string links;
    for (int i = 0; i < 1200; ++i) links += "<link name=\"l" + std::to_string(i) + "\"/>";
    TempDir dir;
    const auto path = writeUrdf(dir, links);
    try {
        load(path);
        ADD_FAILURE() << "read";
    } catch (const tavex::RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("No more numbers available: all 2001 scene item "
                                              "labels are held by live items",
                                              0),
                  0u)
            << e.what();
    }
    EXPECT_EQ(rova::GLGraphicsItem::create()->label(), 0);  // nothing left behind
}

TEST(UrdfReader, NumbersDoNotDependOnTheLocale) {
    const char* locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"};
    const char* chosen = nullptr;
    for (const char* l : locales)
        if (std::setlocale(LC_NUMERIC, l) != nullptr) {
            chosen = l;
            break;
        }
    EXPECT_EQ(rova::parse_numbers(" 0.5\t-1e-3\n+2 "), (std::vector<double>{0.5, -1e-3, 2}));
    std::setlocale(LC_NUMERIC, "C");
    if (chosen == nullptr) std::cout << "note: no decimal-comma locale installed here\n";
}

// ---------------------------------------------------------------------------------------------
// The robot's operations

TEST(UrdfRobot, JointsAndLinksByNameAndPosition) {
    TempDir dir;
    auto robot = load(writeUrdf(dir, kThreeJoints));
    EXPECT_EQ(robot->get_joint(int64_t{0})->name, "j2");
    EXPECT_EQ(robot->get_joint(int64_t{-1})->name, "j3");
    EXPECT_EQ(robot->get_joint("j1")->name, "j1");
    EXPECT_THROW(robot->get_joint(int64_t{2}), tavex::IndexError);
    EXPECT_THROW(robot->get_joint("nope"), tavex::KeyError);
    EXPECT_EQ(robot->get_joints().size(), 2u);
    EXPECT_EQ(robot->get_joints(false).size(), 3u);
    const auto names = robot->get_joints_attr("name");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], tavex::Value("j2"));
    EXPECT_EQ(robot->get_joints_attr("parent", false)[0], tavex::Value("base"));
    EXPECT_THROW(robot->get_joints_attr("colour"), tavex::AttributeError);
    EXPECT_EQ(robot->get_link(int64_t{0})->name, "base");
    EXPECT_EQ(robot->get_link(int64_t{-1})->name, "c");

    robot->set_joints({0.5});
    EXPECT_DOUBLE_EQ(robot->get_joint("j2")->value(), 0.5);
    EXPECT_DOUBLE_EQ(robot->get_joint("j3")->value(), 0.0);
    robot->set_joints({-0.25, 0.3, 99});
    EXPECT_DOUBLE_EQ(robot->get_joint("j2")->value(), -0.25);
    EXPECT_DOUBLE_EQ(robot->get_joint("j3")->value(), 0.3);
    robot->set_joints({});
    EXPECT_DOUBLE_EQ(robot->get_joint("j3")->value(), 0.3);
    robot->set_joint("j2", 9);
    EXPECT_DOUBLE_EQ(robot->get_joint("j2")->value(), 1.0);
}

TEST(UrdfRobot, ForwardKinematicsOfTheArmMatchesAHandComputation) {
    TempDir dir;
    auto robot = load(writeUrdf(dir, kThreeJoints));
    robot->translate(0, 0, 2);
    const Matrix4x4 base = robot->get_link_tf("base");
    const double q = 0.6, s = 0.4;
    robot->set_joints({q, s});
    expectMatrix(robot->get_link_tf("base"), base);
    // c's origin: robot at z 2, j1 up 1, j2 1 along x then turned by q about z, j3 1 + s along
    // the turned x.
    const Vec3d c = robot->get_link_tf("c").xyz();
    expectPoint(c, {1 + (1 + s) * std::cos(q), (1 + s) * std::sin(q), 3});
    const Vec3d b = robot->get_link_tf("b").xyz();
    expectPoint(b, {1, 0, 3});
}

TEST(UrdfRobot, AddLinkAttachesOrLeavesNothing) {
    TempDir dir;
    auto robot = load(writeUrdf(dir, kThreeJoints));
    auto extra = GLLinkItem::create("extra");
    robot->add_link(extra, "c", "jx", "revolute", {0, 0, 1}, {0, 0});
    EXPECT_EQ(robot->get_links_name().back(), "extra");
    robot->set_joint("jx", 1.0);
    expectMatrix(robot->get_link_tf("extra"), robot->get_link_tf("c"));
    auto stray = GLLinkItem::create("stray");
    EXPECT_THROW(robot->add_link(stray, "c", "js", "planar", {0, 0, 1}, {0, 1}),
                 tavex::AssertionError);
    EXPECT_THROW(robot->add_link(stray, "stray", "js", "fixed", {0, 0, 1}, {0, 0}),
                 tavex::ValueError);
    EXPECT_THROW(robot->add_link(stray, "nope", "js", "fixed", {0, 0, 1}, {0, 0}), tavex::KeyError);
    EXPECT_THROW(robot->add_link(stray, "c", "js", "fixed", {0, 1}, {0, 0}), tavex::TypeError);
    EXPECT_EQ(robot->get_links_name().size(), 5u);
    EXPECT_EQ(stray->parentItem(), nullptr);
}

TEST(UrdfRobot, PrintsTheTreeAndTheJointTable) {
    TempDir dir;
    auto robot = load(writeUrdf(dir, R"(<link name="base"/><link name="a"/><link name="b"/>
      <link name="c"/>
      <joint name="ja" type="fixed"><parent link="base"/><child link="a"/><origin/></joint>
      <joint name="jb" type="revolute"><parent link="base"/><child link="b"/><origin/>
        <axis xyz="0 0 1"/><limit lower="-1" upper="1"/></joint>
      <joint name="jc" type="fixed"><parent link="a"/><child link="c"/><origin/></joint>)"));
    {
        tavex::testing::CoutCapture out;
        robot->print_links();
        EXPECT_EQ(out.lines(), (std::vector<std::string>{robot->urdf_path().string(), " base",
                                                         "  a", "   c", "  b", ""}));
    }
    robot->set_joint("jb", 0.5);
    tavex::testing::CoutCapture out;
    robot->print_joints();
    const auto lines = out.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "jb | revolute | val: 0.5 | axis: [0.0, 0.0, 1.0] | limit: [-1.0, 1.0]");
    EXPECT_EQ(lines[0], "ja | fixed | val: 0.0 | axis: None | limit: [0.0, 0.0]");
}

TEST(UrdfRobot, SetJointsWaitsForThePaintHoldingTheView) {
    TempDir dir;
    auto robot = load(writeUrdf(dir, kThreeJoints));
    tavex::testing::TestView view(10, 10);
    view.show(robot);
    view.rw_lock.acquire_read();  // a paint under way
    ChangeThread writer([&] { robot->set_joints({0.5, 0.2}); });
    EXPECT_TRUE(writer.blocked());
    EXPECT_DOUBLE_EQ(robot->get_joint("j2")->value(), 0.0);
    view.rw_lock.release_read();
    writer.join();
    EXPECT_TRUE(writer.done());
    EXPECT_DOUBLE_EQ(robot->get_joint("j2")->value(), 0.5);
}

// From inside a paint of the view (an item's paint, a paint callback) the changes run at once:
// that thread holds the view's read side already, and waiting for the write side would never end.
TEST(UrdfRobot, ChangesFromInsideAPaintOfTheViewRunAtOnce) {
    TempDir dir;
    auto robot = load(writeUrdf(dir, kThreeJoints));
    tavex::testing::TestView view(10, 10);
    view.show(robot);
    {
        const rova::HostView::PaintGuard paint(view);
        robot->set_joint("j2", 0.5);
        robot->set_joints({0.5, 0.25});
        robot->set_link("a", true);
        robot->add_link(GLLinkItem::create("d"), "c", "j4", "prismatic", {0, 0, 1}, {0, 1});
    }
    EXPECT_DOUBLE_EQ(robot->get_joint("j3")->value(), 0.25);
    EXPECT_TRUE(robot->get_link("a")->axis->visible());
    EXPECT_EQ(robot->get_link("d")->parentItem(), robot->get_link("c").get());
    // Outside the paint the write side is taken again: a paint in another thread holds it off.
    view.rw_lock.acquire_read();
    ChangeThread writer([&] { robot->set_joint("j2", -0.5); });
    EXPECT_TRUE(writer.blocked());
    view.rw_lock.release_read();
    writer.join();
    EXPECT_DOUBLE_EQ(robot->get_joint("j2")->value(), -0.5);
}

// A change that waits for a paint of the robot's view follows the robot when the GUI thread
// moves it to another view meanwhile (it then waits for that view's paint), and goes on without
// a lock when the view is destroyed meanwhile: the lock it waits on outlives the view.
TEST(UrdfRobot, AWaitingChangeFollowsTheRobotToItsNextViewOrPastItsDestroyedOne) {
    TempDir dir;
    auto robot = load(writeUrdf(dir, kThreeJoints));
    auto first = std::make_unique<tavex::testing::TestView>(10, 10);
    tavex::testing::TestView second(10, 10);
    first->show(robot);
    first->rw_lock.acquire_read();  // a paint of the first view under way
    ChangeThread writer([&] { robot->set_joint("j2", 0.5); });
    EXPECT_TRUE(writer.blocked());
    // The GUI thread moves the robot into the second view, whose paint starts before the first
    // one's ends: the change must now wait for the second paint. The writer wakes when the first
    // paint ends and sleeps again.
    second.rw_lock.acquire_read();
    second.show(robot);
    first->rw_lock.release_read();
    EXPECT_TRUE(writer.blocked(writer.last_sleeps()));
    EXPECT_DOUBLE_EQ(robot->get_joint("j2")->value(), 0.0);
    second.rw_lock.release_read();
    writer.join();
    EXPECT_DOUBLE_EQ(robot->get_joint("j2")->value(), 0.5);

    // The robot shown in a view that is destroyed while a change waits for its paint.
    auto third = std::make_unique<tavex::testing::TestView>(10, 10);
    third->addItem(robot);
    const std::shared_ptr<rova::ViewToken> token = third->token();
    token->rw_lock.acquire_read();
    ChangeThread late([&] { robot->set_joint("j2", -0.5); });
    EXPECT_TRUE(late.blocked());
    third.reset();  // the robot still names it
    token->rw_lock.release_read();
    late.join();
    EXPECT_DOUBLE_EQ(robot->get_joint("j2")->value(), -0.5);
    EXPECT_EQ(robot->view(), nullptr);
    EXPECT_TRUE(robot->viewDestroyed());
}

// A worker sets a joint without pause while the GUI thread adds the robot to views, paints them,
// moves the robot between them (as the Qt views do, under their write side) and removes it or
// destroys the view that shows it. No paint sees the robot change under it. (The race itself is
// what ThreadSanitizer reports; this build checks what a paint sees.)
TEST(UrdfRobot, AWorkerSettingJointsNeverChangesThePaintedRobot) {
    TempDir dir;
    auto robot = load(writeUrdf(dir, kThreeJoints));
    const auto joint = robot->get_joint("j2");
    const auto link = robot->get_link("b");
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    std::thread worker([&] {
        for (int i = 0; !stop.load(); ++i) {
            robot->set_joint("j2", i % 2 == 0 ? 0.5 : -0.5);
            ++changes;
            std::this_thread::yield();  // locks are not fair: leave the GUI thread its turns
        }
    });
    int torn = 0;
    auto paint = [&](rova::HostView& view) {
        const rova::HostView::PaintGuard painting(view);
        const double value = joint->value();
        const Matrix4x4 pose = link->transform();
        for (int k = 0; k < 20; ++k) std::this_thread::yield();
        if (joint->value() != value || link->transform()(0, 1) != pose(0, 1)) ++torn;
    };
    auto show = [&](rova::HostView& view, bool on) {
        const tavex::ReadWriteLock::WriteGuard hold(view.rw_lock);
        if (on)
            view.addItem(robot);
        else
            view.removeItem(robot);
    };
    const auto camera = rova::Camera::create();
    for (int round = 0; round < 1000; ++round) {
        auto a = std::make_unique<tavex::testing::TestView>(10, 10, camera);
        auto b = std::make_unique<tavex::testing::TestView>(10, 10, camera);
        show(*a, true);
        paint(*a);
        show(*a, false);
        show(*b, true);
        paint(*b);
        if (round % 2 == 0) show(*b, false);  // otherwise destroyed while showing the robot
        b.reset();
        a.reset();
    }
    stop = true;
    worker.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(changes.load(), 0);
}

TEST(UrdfRobot, TheGeneratedSampleArmLoads) {
    auto robot = GLURDFItem::create({.urdf_path = tavex::rova_resources_dir() / "robots" / "arm"});
    EXPECT_EQ(robot->get_links_name(),
              (std::vector<std::string>{"base", "upper", "lower", "tool"}));
    EXPECT_EQ(robot->get_joints().size(), 3u);
    EXPECT_EQ(robot->get_link("tool")->_visual_models.size(), 2u);  // sphere and STL plate
    EXPECT_TRUE(
        std::dynamic_pointer_cast<rova::GLModelItem>(robot->get_link("lower")->_visual_models[0]));
}
