// The scene graph drawn on a real GL context (EGL surfaceless, Mesa llvmpipe) into a float target:
// the draw loop's order, world matrices and error reports, GL state sets read back with
// glIsEnabled/glGet, the lit shader's colours unlit, lit and in shadow, the depth pass, the lights'
// uniforms, the mesh item's edges and the line plot item. Scenes are seen by an orthographic camera
// looking down -z at the unit square, so world (x, y) lands on pixel ((x + 1) / 2 * 64, (y + 1) / 2
// * 64); colours are worked out by hand from the Phong terms (ambient La Ka + diffuse Ld Kd (N.L),
// no specular unless said).
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "../support/gl_host.h"
#include "../support/test_support.h"
#include "probe_item.h"
#include "rova/GLGraphicsItem.h"
#include "rova/items/FrameBufferObject.h"
#include "rova/items/GLLinePlotItem.h"
#include "rova/items/GLMeshItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/light.h"
#include "rova/items/render.h"
#include "rova/items/shader.h"
#include "rova/items/texture.h"
#include "utils/errors.h"

using rova::Camera;
using rova::GLMeshItem;
using rova::ItemPtr;
using rova::LineLight;
using rova::Material;
using rova::PointLight;
using rova::RenderGroup;
using tavex::NdArray;
using tavex::testing::CoutCapture;
using tavex::testing::expectVec;
using tavex::testing::names;
using tavex::testing::ProbeItem;

namespace {

// Side of the square target; with topCamera() at half 1 the two world units across map to 64
// pixels, 32 pixels per unit, so pixel 32 is world 0.
constexpr int kSize = 64;

// Adds a top-down camera and a clear-and-draw helper to the GL context and targets that GLTest
// provides.
class SceneGL : public tavex::testing::GLTest {
protected:
    // A smaller half zooms in. For example, half 0.2 spreads 0.4 world units over 64 pixels, which
    // is 160 pixels per unit.
    std::shared_ptr<Camera> topCamera(double half = 1.0) {
        return Camera::create({.eye = {0, 0, 10},
                               .ortho_space = {-half, half, -half, half, -5, 20},
                               .proj_type = "ortho"});
    }
    // The group drawn into a cleared 64 x 64 target.
    tavex::testing::FboTarget& draw(const RenderGroup& group, Camera& camera) {
        auto& fbo = target(kSize, kSize);
        // Clears colour to transparent black so undrawn pixels read (0, 0, 0, 0), and depth to the
        // far value so any drawn fragment passes.
        glClearColor(0, 0, 0, 0);
        glClearDepth(1.0);
        // Writes must be on before the clear because glClear honours the depth write mask; a state
        // set from an earlier draw that left it off would otherwise keep old depths.
        glDepthMask(GL_TRUE);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        group.render(camera);
        // Binds the target again after the render, so its pixel reads come from it whatever
        // framebuffer the drawn items left bound.
        fbo.bind();
        return fbo;
    }
    // Only the first three channels are compared; alpha is checked separately where a test cares.
    static void expectRGB(const std::array<float, 4>& got, std::array<double, 3> want,
                          double tol = 2e-3) {
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(got[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)], tol)
                << "channel " << i;
    }
};

// Specular defaults to black, so expected colours need only the ambient and diffuse terms.
std::shared_ptr<Material> material(std::vector<double> ambient, std::vector<double> diffuse,
                                   std::vector<double> specular = {0, 0, 0}) {
    return std::make_shared<Material>(
        rova::MaterialOptions{.ambient = ambient, .diffuse = diffuse, .specular = specular});
}

// A square of side `side` in the plane z = `z`, facing +z, as a non-indexed triangle list.
std::shared_ptr<GLMeshItem> square(double side, std::shared_ptr<Material> mat,
                                   std::vector<std::shared_ptr<PointLight>> lights = {},
                                   double z = 0) {
    // plane() supplies positions, normals and texture coordinates; the item is then moved along z
    // only, so the square keeps its centre over the origin.
    auto p = rova::plane(side, side);
    auto item = GLMeshItem::create({.vertexes = p.verts,
                                    .normals = p.normals,
                                    .texcoords = p.texcoords,
                                    .lights = std::move(lights),
                                    .material = std::move(mat)});
    item->translate(0, 0, z);
    return item;
}

GLint integer(GLenum what) {
    // The -1 sentinel survives if glGetIntegerv rejects the enum, because GL leaves the output
    // untouched on error.
    GLint v = -1;
    glGetIntegerv(what, &v);
    return v;
}

std::vector<float> uniform(const rova::Shader& shader, const std::string& name, int n) {
    // Filled with -99 so a value the read did not write stands out; n must match the uniform's
    // component count, since glGetUniformfv writes the whole uniform.
    std::vector<float> out(static_cast<std::size_t>(n), -99.0f);
    const GLint at = glGetUniformLocation(shader.ID(), name.c_str());
    // A negative location means the name is wrong or the uniform was dropped from the program,
    // which would make the read meaningless.
    EXPECT_GE(at, 0) << name;
    glGetUniformfv(shader.ID(), at, out.data());
    return out;
}

GLint uniformInt(const rova::Shader& shader, const std::string& name) {
    GLint v = -99;
    // The location is not checked: an unknown name gives -1, the read fails with a GL error, and
    // -99 comes back.
    glGetUniformiv(shader.ID(), glGetUniformLocation(shader.ID(), name.c_str()), &v);
    return v;
}

std::vector<float> depthTexels(const rova::Texture2D& texture, int w, int h) {
    std::vector<float> out(static_cast<std::size_t>(w * h));
    glBindTexture(GL_TEXTURE_2D, *texture.id());
    // Packs rows without padding, so w * h floats are exactly what glGetTexImage writes.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Reads mip level 0 of the depth texture as floats in [0, 1], with 1 the far plane; the
    // texture is left bound.
    glGetTexImage(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT, GL_FLOAT, out.data());
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The draw loop, with items that record their draws (they make no GL objects; the loop only needs
// a current context)

class DrawLoop : public tavex::testing::GLTest {};

// A failing initialisation must mark the item initialised anyway, so the second initialize() call
// does not retry it.
TEST_F(DrawLoop, FailedInitialisationIsReportedOnceAndCountsAsDone) {
    std::vector<ProbeItem::Draw> log;
    auto item = ProbeItem::create("x", &log);
    item->fail_init = true;
    std::string warned;
    // set_warn_sink returns the previous sink, which is put back afterwards so later tests report
    // as usual.
    auto old =
        tavex::set_warn_sink([&](std::string_view, std::string_view text) { warned += text; });
    // Collects what is printed to standard output while it lives, so the one-line error report can
    // be searched.
    CoutCapture out;
    item->initialize();
    item->initialize();
    EXPECT_EQ(item->init_calls, 1);
    EXPECT_TRUE(item->isInitialized());
    const std::string text = out.text();
    const std::string line = "Error while initializing item: " + item->repr() +
                             ", label: " + std::to_string(item->label()) + ".";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(warned.find("no GL today"), std::string::npos);  // the report with its traceback
    // Clearing the flag by hand is the only way to get a retry, which shows in init_calls going to
    // 2.
    item->setInitialized(false);
    item->initialize();
    tavex::set_warn_sink(old);
    EXPECT_EQ(item->init_calls, 2);
}

TEST_F(DrawLoop, WorldMatricesFollowTheParentOfThisPass) {
    std::vector<ProbeItem::Draw> log;
    auto parent = ProbeItem::create("parent", &log);
    auto child = ProbeItem::create("child", &log, 0, parent);
    child->translate(0, 0, 1);
    parent->translate(1, 0, 0);
    // The group holds only the parent; the child is drawn as its descendant, so its world position
    // is parent (1, 0, 0) composed with local (0, 0, 1).
    RenderGroup group{parent};
    auto camera = Camera::create();
    // The probe only logs names and world positions, so the default camera's settings do not
    // matter.
    Camera& no_camera = *camera;  // ProbeItem never reads it
    group.render(no_camera);
    expectVec(log.back().at, {1, 0, 1});

    // Hidden parent: the child is still drawn, placed by the whole chain.
    parent->setVisible(false);
    // Translations accumulate: the parent is now at x = 2, and the child reached through the
    // hidden parent lands at (2, 0, 1).
    parent->translate(1, 0, 0);
    log.clear();
    group.render(no_camera);
    ASSERT_EQ(names(log), std::vector<std::string>{"child"});
    expectVec(log[0].at, {2, 0, 1});

    // A pass that draws the child but not its parent (a shadow caster under a plain group): the
    // parent moved since its last draw, and the child follows where it is now.
    parent->setVisible(true);
    // This draw records the parent at (2, 0, 0); moving it afterwards tests whether the lone child
    // pass recomputes its world matrix or reuses that stale one.
    group.render(no_camera);
    parent->translate(0, 5, 0);
    log.clear();
    // Passes the child alone, with no parent in the pass; (2, 5, 1) shows the parent's current
    // transform is read.
    rova::renderItems({child}, no_camera);
    expectVec(log[0].at, {2, 5, 1});
}

TEST_F(DrawLoop, DepthOrderIsStableAndSetAtInsertion) {
    std::vector<ProbeItem::Draw> log;
    auto one = ProbeItem::create("1", &log, 1), minus = ProbeItem::create("-1", &log, -1);
    auto zero = ProbeItem::create("0", &log, 0), zero2 = ProbeItem::create("0b", &log, 0);
    RenderGroup group;
    // Members draw in ascending depth value, and equal values keep insertion order, which puts "0"
    // before "0b".
    group.addItem(one, minus, zero);
    // Adding an existing member neither duplicates it nor moves it.
    group.addItem(zero2, zero);  // zero again: nothing
    auto camera = Camera::create();
    Camera& cam = *camera;
    group.render(cam);
    EXPECT_EQ(names(log), (std::vector<std::string>{"-1", "0", "0b", "1"}));

    one->setDepthValue(-5);  // counts from the next insertion only
    log.clear();
    group.render(cam);
    EXPECT_EQ(names(log).front(), "-1");
    // Inserting any item re-sorts the group, and only then does "1" move to the front with its new
    // value -5.
    group.addItem(ProbeItem::create("2", &log, 2));
    log.clear();
    group.render(cam);
    EXPECT_EQ(names(log), (std::vector<std::string>{"1", "-1", "0", "0b", "2"}));

    // Removing an item that was never a member is ignored, so the count goes from 5 to 4, not 3.
    group.removeItem(zero, ProbeItem::create("stranger", &log));
    EXPECT_EQ(group.items().size(), 4u);
    const RenderGroup copy = group.copy();
    EXPECT_EQ(copy.items(), group.items());
    // The union keeps depth order: minus (-1) first, then the two zeros in the order they were
    // met, zero2 from the left group before zero from the right.
    const RenderGroup united = RenderGroup{zero2} | RenderGroup{minus, zero};
    EXPECT_EQ(united.items(), (std::vector<ItemPtr>{minus, zero2, zero}));
}

TEST_F(DrawLoop, HiddenMembersAndTwiceReachedItems) {
    std::vector<ProbeItem::Draw> log;
    auto hidden = ProbeItem::create("hidden", &log);
    auto kid = ProbeItem::create("kid", &log, 0, hidden);
    hidden->setVisible(false);
    // kid is logged twice, once as a member and once as a descendant, so items reached twice are
    // not deduplicated. The hidden parent is skipped itself, but its child still draws.
    RenderGroup group{hidden, kid};  // kid is a member and a descendant
    auto camera = Camera::create();
    Camera& cam = *camera;
    group.render(cam);
    EXPECT_EQ(names(log), (std::vector<std::string>{"kid", "kid"}));
    EXPECT_FALSE(hidden->isInitialized());  // a hidden item is not initialised
}

TEST_F(DrawLoop, AFailingDrawIsReportedAndTheLoopGoesOn) {
    std::vector<ProbeItem::Draw> log;
    auto bad = ProbeItem::create("bad", &log, 0);
    auto good = ProbeItem::create("good", &log, 1);
    // bad has the lower depth, so it draws first; good still being logged shows the loop goes on
    // past a throwing paint.
    bad->fail_paint = true;
    RenderGroup group{bad, good};
    auto camera = Camera::create();
    Camera& cam = *camera;
    std::string warned;
    auto old =
        tavex::set_warn_sink([&](std::string_view, std::string_view text) { warned += text; });
    CoutCapture out;
    group.render(cam);
    tavex::set_warn_sink(old);
    EXPECT_EQ(names(log), std::vector<std::string>{"good"});
    // "shader: None" because a ProbeItem has no shader; the warn sink gets the exception text.
    const std::string line = "Error while drawing item: " + bad->repr() +
                             ", label: " + std::to_string(bad->label()) + ", shader: None.";
    EXPECT_NE(out.text().find(line), std::string::npos) << out.text();
    EXPECT_NE(warned.find("paint failed on purpose"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// GL state sets

TEST_F(SceneGL, StateSetsApplyTheirEntriesInOrder) {
    auto item = rova::GLGraphicsItem::create();
    glDisable(GL_LINE_SMOOTH);
    glEnable(GL_DITHER);
    // An item with no state set still turns on line smoothing with the nicest hint, and leaves
    // untouched state such as dithering alone.
    item->setupGLState();  // an empty set: line smoothing only
    EXPECT_TRUE(glIsEnabled(GL_LINE_SMOOTH));
    EXPECT_EQ(integer(GL_LINE_SMOOTH_HINT), GL_NICEST);
    EXPECT_TRUE(glIsEnabled(GL_DITHER));

    item->setGLOptions("translucent_cull");
    // The opposite state is forced first so each check proves the set applied it: blending and
    // depth test on, back faces culled, and polygons filled again.
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glCullFace(GL_FRONT);
    glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    item->setupGLState();
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST) && glIsEnabled(GL_BLEND) && glIsEnabled(GL_CULL_FACE));
    EXPECT_EQ(integer(GL_CULL_FACE_MODE), GL_BACK);
    EXPECT_EQ(integer(GL_BLEND_SRC_RGB), GL_SRC_ALPHA);
    EXPECT_EQ(integer(GL_BLEND_DST_RGB), GL_ONE_MINUS_SRC_ALPHA);
    GLint modes[2] = {};
    glGetIntegerv(GL_POLYGON_MODE, modes);
    EXPECT_EQ(modes[0], GL_FILL);

    // A changed depth mask keeps its place (before the appended clear, which then writes nothing).
    auto& fbo = target(8, 8);
    item->setGLOptions("opaque");
    // glDepthMask already exists in the opaque set and is updated in its slot, fourth entry;
    // glClear is new and goes to the end, so it runs with writes off.
    item->updateGLOptions({{"glDepthMask", {GL_FALSE}}, {"glClear", {GL_DEPTH_BUFFER_BIT}}});
    EXPECT_EQ(item->glOptions().entries()[3].first, rova::GLOptionKey("glDepthMask"));
    glDepthMask(GL_TRUE);
    // Depth is cleared to 0.25 and the clear value then reset to 1. An unchanged 0.25 afterwards
    // proves the appended clear ran under a false mask.
    glClearDepth(0.25);
    glClear(GL_DEPTH_BUFFER_BIT);
    glClearDepth(1.0);
    item->setupGLState();
    EXPECT_EQ(integer(GL_DEPTH_WRITEMASK), GL_FALSE);
    EXPECT_NEAR(fbo.depth(3, 3), 0.25, 1e-6);
    auto other = rova::GLGraphicsItem::create();
    // Comparing a fresh opaque set with the table entry shows updateGLOptions changed only the
    // first item's copy.
    other->setGLOptions("opaque");  // the table itself was not changed
    EXPECT_EQ(other->glOptions(), rova::GLOptions().at("opaque"));
    other->updateGLOptions({{"glClear", {GL_DEPTH_BUFFER_BIT}}});
    // This set keeps writes on, so its appended clear resets depth to the clear value 1.0 set
    // above.
    other->setupGLState();
    EXPECT_NEAR(fbo.depth(3, 3), 1.0, 1e-6);

    // None skips an entry, false disables.
    glEnable(GL_BLEND);
    glEnable(GL_CULL_FACE);
    // A nullopt entry leaves blending as it was (on), while false actively disables culling.
    other->setGLOptions(rova::GLOptionSet{{GL_BLEND, std::nullopt}, {GL_CULL_FACE, false}});
    other->setupGLState();
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
}

TEST_F(SceneGL, StateSetsRefuseUnknownFunctionsAndBadArguments) {
    auto item = rova::GLGraphicsItem::create();
    item->setGLOptions("opaque");
    // An unknown preset name throws KeyError and leaves the item's previous set in place.
    EXPECT_THROW(item->setGLOptions("glossy"), tavex::KeyError);
    EXPECT_EQ(item->glOptions(), rova::GLOptions().at("opaque"));

    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    item->setGLOptions(
        rova::GLOptionSet{{GL_BLEND, true}, {"glDeleteTextures", {1, 0}}, {GL_CULL_FACE, true}});
    // Entries apply in order, and glDeleteTextures is not a callable entry, so setup throws there:
    // blending was already enabled, but culling, after it, never was.
    EXPECT_THROW(item->setupGLState(), tavex::AttributeError);
    EXPECT_TRUE(glIsEnabled(GL_BLEND));  // the entries before the unknown one were applied
    EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));

    // Each set is malformed in turn: a missing argument, a non-integer, a negative enum, and NaN.
    // The clean glGetError afterwards shows each was refused before reaching GL.
    for (const rova::GLOptionSet& bad :
         {rova::GLOptionSet{{"glBlendFunc", {GL_ONE}}}, rova::GLOptionSet{{"glCullFace", {1.5}}},
          rova::GLOptionSet{{"glCullFace", {-1}}}, rova::GLOptionSet{{"glLineWidth", {NAN}}}}) {
        item->setGLOptions(bad);
        EXPECT_THROW(item->setupGLState(), tavex::TypeError);
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// ---------------------------------------------------------------------------------------------
// The lit shader

TEST_F(SceneGL, LitColoursUnlitLitAttenuatedAndClamped) {
    auto camera = topCamera();
    // Ambient 0.5 and diffuse (0.5, 0.25, 0). A directional sun from +z has N.L = 1, so by the
    // case label 0.2 * 0.5 + 0.8 * 0.5 = 0.5 for red and 0.1 + 0.2 = 0.3 for green.
    const auto mat = [] { return material({0.5, 0.5, 0.5}, {0.5, 0.25, 0}); };
    auto sun = [](rova::Vec3d diffuse = {0.8, 0.8, 0.8}) {
        return PointLight::create({.pos = {0, 0, 10}, .diffuse = diffuse, .directional = true});
    };
    struct Case {
        const char* what;
        std::vector<std::shared_ptr<PointLight>> lights;
        std::array<double, 3> rgb;
    };
    // Distance 2 with linear 0.01 and quadratic 0.001 gives 1 / 1.024 ≈ 0.977, which scales both
    // ambient and diffuse in the expected colour.
    const double att = 1.0 / (1 + 0.01 * 2 + 0.001 * 4);  // a point light 2 above the centre
    std::vector<Case> cases = {
        {"no light: the diffuse colour", {}, {0.5, 0.25, 0}},
        {"directional along the normal: 0.2 Ka + 0.8 Kd", {sun()}, {0.5, 0.3, 0.1}},
        {"point light, attenuated",
         {PointLight::create({.pos = {0, 0, 2}})},
         {0.5 * att, 0.3 * att, 0.1 * att}},
        {"clamped to 1", {sun({3, 3, 3})}, {1.0, 0.85, 0.1}},
    };
    // Twelve dim lights (ambient only, 0.02 x 0.5 each): only the first ten count.
    std::vector<std::shared_ptr<PointLight>> dim;
    for (int i = 0; i < 12; ++i)
        dim.push_back(PointLight::create(
            {.ambient = {0.02, 0.02, 0.02}, .diffuse = {0, 0, 0}, .specular = {0, 0, 0}}));
    // Ten lights count: 10 × 0.02 × 0.5 = 0.1. All twelve would give 0.12.
    cases.push_back({"more than ten lights", dim, {0.1, 0.1, 0.1}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string warned;
        auto old =
            tavex::set_warn_sink([&](std::string_view, std::string_view text) { warned += text; });
        // A fresh square per case, so only that case's lights reach the shader.
        auto& fbo = draw(RenderGroup{square(2, mat(), c.lights)}, *camera);
        tavex::set_warn_sink(old);
        expectRGB(fbo.pixel(32, 32), c.rgb);
        EXPECT_NEAR(fbo.pixel(32, 32)[3], 1.0, 1e-6);
        // A warning is expected exactly when the lights exceed the ten the shader takes.
        EXPECT_EQ(warned.empty(), c.lights.size() <= 10);
    }
}

TEST_F(SceneGL, NormalsAreTransformedByTheInverseTranspose) {
    // Normals (1, 1, 0) under a scale (1, 2, 1) point along (1, 0.5, 0): N.L = 0.894 for a light
    // along +x (not 0.447, the direction of (1, 2, 0)).
    auto camera = topCamera();
    auto light = PointLight::create({.pos = {1, 0, 0}, .ambient = {0, 0, 0}, .directional = true});
    auto p = rova::plane(2, 1);
    // Six vertices, each with normal (1, 1, 0); the unused z stays 0.
    std::vector<float> n(18);
    for (int i = 0; i < 6; ++i)
        n[static_cast<std::size_t>(i * 3)] = n[static_cast<std::size_t>(i * 3 + 1)] = 1;
    auto item = GLMeshItem::create({.vertexes = p.verts,
                                    .normals = NdArray::from_vector<float>({6, 3}, n),
                                    .lights = {light},
                                    .material = material({0, 0, 0}, {1, 1, 1})});
    item->scale(1, 2, 1);
    // The inverse transpose of scale (1, 2, 1) maps (1, 1, 0) to (1, 0.5, 0), whose unit form
    // dotted with +x is 2 / sqrt(5). Times diffuse 0.8 with no ambient, that is about 0.716.
    const double want = 0.8 * 2 / std::sqrt(5.0);
    expectRGB(draw(RenderGroup{item}, *camera).pixel(32, 32), {want, want, want});
}

TEST_F(SceneGL, AMeshWithoutNormalsIsLitByTheConstantNormal) {
    auto camera = topCamera();
    auto sun = PointLight::create({.pos = {0, 0, 10}, .directional = true});
    auto p = rova::plane(2, 2);
    auto item = GLMeshItem::create({.vertexes = p.verts,
                                    .lights = {sun},
                                    .material = material({0.5, 0.5, 0.5}, {0.5, 0.25, 0})});
    // With no normals given, none are stored; the expected colour equals the lit +z case, N.L = 1.
    ASSERT_EQ(item->_mesh->_normals->count(), 0);
    expectRGB(draw(RenderGroup{item}, *camera).pixel(32, 32), {0.5, 0.3, 0.1});
}

TEST_F(SceneGL, ADiffuseTextureStandsInForTheColoursWhereTheMeshHasCoordinates) {
    // A 2 x 2 texture, row 0 (t = 0) red and green, row 1 blue and white, unlit.
    auto camera = topCamera();
    const NdArray texels =
        NdArray::from_vector<uint8_t>({2, 2, 3}, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255});
    auto mat = material({0, 0, 0}, {0.5, 0.5, 0.5});
    mat->textures.push_back(std::make_shared<rova::Texture2D>(
        texels, rova::Texture2DOptions{.mag_filter = GL_NEAREST, .min_filter = GL_NEAREST}));
    auto& fbo = draw(RenderGroup{square(2, mat)}, *camera);
    // Pixel (8, 8) is world (-0.75, -0.75), the bottom left. With no ambient and no lights, the
    // unlit colour is the texel instead of the 0.5 grey diffuse.
    expectRGB(fbo.pixel(8, 8), {1, 0, 0});   // (u, v) near (0, 0)
    expectRGB(fbo.pixel(56, 8), {0, 1, 0});  // u near 1
    expectRGB(fbo.pixel(8, 56), {0, 0, 1});  // v near 1
    auto p = rova::plane(2, 2);
    auto bare = GLMeshItem::create({.vertexes = p.verts, .normals = p.normals, .material = mat});
    // The same material on a mesh without texture coordinates falls back to its diffuse grey.
    expectRGB(draw(RenderGroup{bare}, *camera).pixel(8, 8), {0.5, 0.5, 0.5});  // no coordinates
}

TEST_F(SceneGL, ShadowedFragmentsKeepAmbientAndATenthOfTheRest) {
    // A directional light straight above; a 1 x 1 occluder 1 above the floor casts into the shadow
    // map but is not in the drawn group, so the floor's centre shows ambient + 0.1 diffuse.
    auto camera = topCamera();
    auto sun = PointLight::create({.pos = {0, 0, 10}, .directional = true, .render_shadow = true});
    // With the light's default ambient 0.2 and diffuse 0.8, a shadowed centre is 0.2 Ka + 0.1 ×
    // 0.8 Kd = (0.1 + 0.04, 0.1 + 0.02, 0.1).
    auto floor = square(2, material({0.5, 0.5, 0.5}, {0.5, 0.25, 0}), {sun});
    // The occluder is created with the sun, which is how it reaches the shadow pass although it is
    // never in a drawn group.
    auto occluder = square(1, material({1, 1, 1}, {1, 1, 1}), {sun}, 1.0);
    sun->renderShadow();
    auto& fbo = draw(RenderGroup{floor}, *camera);
    expectRGB(fbo.pixel(32, 32), {0.14, 0.12, 0.10});
    // Pixel (4, 60) is world (-0.875, 0.875), outside the occluder's half-width of 0.5.
    expectRGB(fbo.pixel(4, 60), {0.5, 0.3, 0.1});  // outside the shadow
    // Switched off, the map stays but is not read.
    sun->render_shadow = false;
    // The occluder still marks the map, but with render_shadow off the fragment is not darkened.
    expectRGB(draw(RenderGroup{floor}, *camera).pixel(32, 32), {0.5, 0.3, 0.1});
}

// ---------------------------------------------------------------------------------------------
// Shadow maps and the lights' uniforms

TEST_F(SceneGL, DepthPassDrawsTheCastersFromTheShadowCamera) {
    auto idle = PointLight::create();
    // A light without render_shadow makes no map at all.
    idle->renderShadow();
    EXPECT_EQ(idle->shadow_fbo(), nullptr);

    // Light 10 above the origin, box near -20 far 20 about the origin plane: eye depths -10..30,
    // so z = 0 lies at (10 + 10) / 40 = 0.5 and z = 1 at 19 / 40 = 0.475.
    auto light =
        PointLight::create({.pos = {0, 0, 10}, .render_shadow = true, .shadow_size = {64, 32}});
    auto floor = square(2, material({1, 1, 1}, {1, 1, 1}), {light});
    auto block = square(0.5, material({1, 1, 1}, {1, 1, 1}), {light}, 1.0);
    // The pass must leave this 16 x 16 target bound and its viewport back afterwards, as the next
    // checks read.
    auto& fbo = target(16, 16);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    light->renderShadow();
    EXPECT_EQ(integer(GL_FRAMEBUFFER_BINDING), static_cast<GLint>(fbo.id()));
    std::array<GLint, 4> vp{};
    glGetIntegerv(GL_VIEWPORT, vp.data());
    EXPECT_EQ(vp, (std::array<GLint, 4>{0, 0, 16, 16}));

    ASSERT_NE(light->shadow_fbo(), nullptr);
    EXPECT_EQ(light->shadow_fbo()->width(), 64);
    EXPECT_EQ(light->shadow_fbo()->height(), 32);
    // The box spans 8 units: the floor covers texels 24..39 x 12..19, the block 30..33 x 15..16.
    const auto texels = depthTexels(*light->shadow_fbo()->depth_texture(), 64, 32);
    auto at = [&](int x, int y) { return texels[static_cast<std::size_t>(y * 64 + x)]; };
    EXPECT_NEAR(at(26, 13), 0.5, 1e-5);
    EXPECT_NEAR(at(32, 16), 0.475, 1e-5);
    // Texel (2, 2) lies outside both squares, so it keeps the far value 1 the map was cleared to.
    EXPECT_EQ(at(2, 2), 1.0f);
    light->shadow_size = {256, 256};  // read only when the map is made
    light->renderShadow();
    EXPECT_EQ(light->shadow_fbo()->width(), 64);

    // Without casters the pass leaves depth test, depth writes and back-face culling on (a caster
    // applies its own state set) and a map of the far plane.
    auto lonely = PointLight::create({.render_shadow = true, .shadow_size = {8, 8}});
    // Turned off beforehand so that seeing them on afterwards proves the pass set them itself.
    glDisable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
    lonely->renderShadow();
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST) && glIsEnabled(GL_CULL_FACE));
    EXPECT_EQ(integer(GL_CULL_FACE_MODE), GL_BACK);
    EXPECT_EQ(integer(GL_DEPTH_WRITEMASK), GL_TRUE);
    // With nothing drawn, every texel of the 8 x 8 map reads 1.
    for (float d : depthTexels(*lonely->shadow_fbo()->depth_texture(), 8, 8)) EXPECT_EQ(d, 1.0f);
}

TEST_F(SceneGL, LightsWriteTheirStructIntoTheLitShader) {
    rova::Shader shader(rova::mesh_item::vertex_shader, rova::light_shaders::light_fragment_shader);
    auto light = PointLight::create({.pos = {1, 2, 3}, .quadratic = 0.5, .render_shadow = true});
    // The program must be current for set_uniform's writes to land; the scope provides that while
    // it lives.
    auto in_use = shader.scope();
    // Writes the light's fields under the given struct prefix; the shadow fields are left alone
    // until a map exists.
    light->set_uniform(shader, "pointLight[0]");
    EXPECT_EQ(uniform(shader, "pointLight[0].position", 3), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(uniform(shader, "pointLight[0].quadratic", 1)[0], 0.5f);
    EXPECT_EQ(uniformInt(shader, "pointLight[0].renderShadow"), 0);  // no map yet
    EXPECT_EQ(uniformInt(shader, "pointLight[0].type"), 0);
    // Uniforms start at 0 in a linked program, so 0 here means the light did not write bias.
    EXPECT_EQ(uniform(shader, "pointLight[0].bias", 1)[0], 0.0f);  // not written without a map

    light->renderShadow();
    light->set_uniform(shader, "pointLight[0]");
    EXPECT_EQ(uniformInt(shader, "pointLight[0].renderShadow"), 1);
    EXPECT_FLOAT_EQ(uniform(shader, "pointLight[0].bias", 1)[0], 0.00125f);
    EXPECT_EQ(uniform(shader, "pointLight[0].sampleNum", 1)[0], 6.0f);
    const auto lsm = uniform(shader, "pointLight[0].lightSpaceMatrix", 16);
    // Compared with the shadow camera's projection × view in GL's column-major layout.
    const auto want = light->camera->get_proj_view_matrix().glData();
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(lsm[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)], 1e-6);
    light->render_shadow = false;
    light->setShadow({.bias = 0.4});
    light->set_uniform(shader, "pointLight[0]");
    EXPECT_EQ(uniformInt(shader, "pointLight[0].renderShadow"), 0);
    // With shadows off but a map present, the bias is still written; the expected 0.01 is what the
    // light writes after setShadow(0.4).
    EXPECT_FLOAT_EQ(uniform(shader, "pointLight[0].bias", 1)[0], 0.01f);  // still written

    auto line = LineLight::create({.pos = {1, 0, 0}}, {1, 2, 0});
    line->set_uniform(shader, "pointLight[1]");
    // A LineLight passes its second end point as position2 and reports type 1, against 0 for a
    // point light.
    EXPECT_EQ(uniform(shader, "pointLight[1].position2", 3), (std::vector<float>{1, 2, 0}));
    EXPECT_EQ(uniformInt(shader, "pointLight[1].type"), 1);
}

TEST_F(SceneGL, LightMarkersShowOnlyWhenVisible) {
    auto camera = topCamera(0.2);  // the marker's radius 0.05 is 8 pixels
    auto hidden = PointLight::create({.pos = {0, 0, 0}, .diffuse = {1, 0, 0}});
    auto shown = PointLight::create({.pos = {0, 0, 0}, .diffuse = {0, 1, 0}, .visible = true});
    auto& fbo = draw(RenderGroup{hidden, shown}, *camera);
    expectRGB(fbo.pixel(32, 32), {0, 1, 0});
    // An invisible light draws no marker and is never initialised, so only the green marker
    // appears.
    EXPECT_FALSE(hidden->isInitialized());

    auto line = LineLight::create(
        {.pos = {-0.15, 0.0015, 0}, .diffuse = {0, 0, 1}, .visible = true}, {0.15, 0.0015, 0});
    auto& lines = draw(RenderGroup{line}, *camera);
    expectRGB(lines.pixel(20, 32), {0, 0, 1});
    // The marker's line width of 2 stays in the GL state after the draw.
    EXPECT_EQ(integer(GL_LINE_WIDTH), 2);
}

// ---------------------------------------------------------------------------------------------
// Mesh item

TEST_F(SceneGL, EdgesOutlineTrianglesOrQuadsAndRestoreTheState) {
    auto camera = topCamera();
    // Corners at ±0.8 map to columns 6.4 and 57.6, so column 6 falls on the left edge.
    const NdArray corners = NdArray::from_vector<float>(
        {4, 3}, {-0.8f, -0.8f, 0, 0.8f, -0.8f, 0, 0.8f, 0.8f, 0, -0.8f, 0.8f, 0});
    struct Case {
        const char* what;
        rova::MeshIndices faces;
        uint32_t mode;
        double diagonal;  // blue, or black where a triangle edge runs
    };
    for (const Case& c :
         {Case{"quad", NdArray::from_vector<uint32_t>({1, 4}, {0, 1, 2, 3}), GL_QUADS, 1.0},
          Case{"triangles", NdArray::from_vector<uint32_t>({2, 3}, {0, 1, 2, 0, 2, 3}),
               GL_TRIANGLES, 0.0}}) {
        SCOPED_TRACE(c.what);
        auto item = GLMeshItem::create({.vertexes = corners,
                                        .indices = c.faces,
                                        .material = material({0, 0, 0}, {0, 0, 1}),
                                        .mode = c.mode,
                                        .show_edge = true});
        auto& fbo = draw(RenderGroup{item}, *camera);
        expectRGB(fbo.pixel(6, 32), {0, 0, 0});   // on the edge x = -0.8
        expectRGB(fbo.pixel(40, 24), {0, 0, 1});  // inside, off the diagonal
        // Pixel (20, 20) is world (-0.375, -0.375), on the y = x diagonal. Only the triangle split
        // draws an edge there; a quad has none.
        EXPECT_NEAR(fbo.pixel(20, 20)[2], c.diagonal, 1e-3);
        GLint modes[2] = {};
        glGetIntegerv(GL_POLYGON_MODE, modes);
        // After drawing edges, fill mode, polygon offset, depth writes and the material switch
        // must all be back as before.
        EXPECT_EQ(modes[0], GL_FILL);
        EXPECT_FALSE(glIsEnabled(GL_POLYGON_OFFSET_LINE));
        EXPECT_EQ(integer(GL_DEPTH_WRITEMASK), GL_TRUE);
        EXPECT_EQ(uniformInt(*item->shader, "material.disable"), 0);
    }
}

TEST_F(SceneGL, DataChangesAndDeletedObjectsShowAtTheNextFrame) {
    auto camera = topCamera();
    auto item = square(2, material({0, 0, 0}, {0, 1, 0}));
    const RenderGroup group{item};
    expectRGB(draw(group, *camera).pixel(32, 32), {0, 1, 0});
    // New material data shows in the very next frame, without re-creating the item.
    item->setMaterialData({.diffuse = std::vector<double>{1, 0, 0}});
    expectRGB(draw(group, *camera).pixel(32, 32), {1, 0, 0});
    // Half the square: the right half is background again.
    auto half = rova::plane(1, 2);
    // A 1 × 2 plane covers x -0.5..0.5; the added translate moves it to -1..0, so column 16 (x =
    // -0.5) is red and column 48 (x = 0.5) is background.
    item->setData(half.verts);
    item->translate(-0.5, 0, 0);
    auto& fbo = draw(group, *camera);
    expectRGB(fbo.pixel(16, 32), {1, 0, 0});
    expectRGB(fbo.pixel(48, 32), {0, 0, 0});
    // GL objects freed and made again: the whole block goes up into the new buffers.
    item->delete_();
    EXPECT_FALSE(item->isInitialized());
    expectRGB(draw(group, *camera).pixel(16, 32), {1, 0, 0});
}

TEST_F(SceneGL, BadIndicesAndFailedInitialisationAreReportedNotDrawn) {
    class Broken : public GLMeshItem {
    public:
        // adopt is given the new item, which the private constructor keeps callers from making any
        // other way.
        static std::shared_ptr<Broken> create() {
            return adopt(std::shared_ptr<Broken>(new Broken()));
        }
        void initializeGL() override { throw tavex::RuntimeError("no program today"); }

    private:
        Broken() : GLMeshItem(rova::GLMeshItemOptions{}) {}
    };
    auto camera = topCamera();
    auto p = rova::plane(2, 2);
    // Index 5 points past the three vertices.
    auto bad = GLMeshItem::create(
        {.vertexes = NdArray::from_vector<float>({3, 3}, {-1, -1, 0, 1, -1, 0, 1, 1, 0}),
         .indices = NdArray::from_vector<uint32_t>({1, 3}, {0, 1, 5}),
         .material = material({0, 0, 0}, {1, 1, 1}),
         .calc_normals = false});
    auto broken = Broken::create();
    std::string warned;
    auto old =
        tavex::set_warn_sink([&](std::string_view, std::string_view text) { warned += text; });
    CoutCapture out;
    auto& fbo = draw(RenderGroup{bad, broken}, *camera);
    tavex::set_warn_sink(old);
    // Pixel (60, 4), world (0.875, -0.875), lies inside the triangle the first three vertices
    // would make, so black shows bad drew nothing.
    expectRGB(fbo.pixel(60, 4), {0, 0, 0});
    EXPECT_NE(out.text().find("Error while drawing item: " + bad->repr()), std::string::npos)
        << out.text();
    EXPECT_NE(warned.find("face index 5 is out of range"), std::string::npos);
    EXPECT_NE(out.text().find("Error while initializing item: " + broken->repr()),
              std::string::npos);
    EXPECT_NE(out.text().find("Error while drawing item: " + broken->repr()), std::string::npos);
    // broken is reported twice: once when initialisation throws, and again when the draw finds it
    // has no GL objects.
    EXPECT_NE(warned.find("has no GL objects"), std::string::npos);
}

TEST_F(SceneGL, ItemsDrawOnlyInTheContextTheyWereMadeIn) {
    auto camera = topCamera();
    auto item = square(2, material({0, 0, 0}, {0, 1, 0}));
    const RenderGroup group{item};
    expectRGB(draw(group, *camera).pixel(32, 32), {0, 1, 0});
    {
        // A second context, with its own 8 x 8 target, made current in place of the one the item
        // was initialised in.
        tavex::testing::EglContext other;
        other.makeCurrent();
        tavex::testing::FboTarget fbo(8, 8);
        fbo.bind();
        std::string warned;
        auto old =
            tavex::set_warn_sink([&](std::string_view, std::string_view text) { warned += text; });
        CoutCapture out;
        group.render(*camera);
        tavex::set_warn_sink(old);
        EXPECT_NE(warned.find("was initialised in another GL context"), std::string::npos);
        // The item is refused there, so the target keeps no green.
        EXPECT_EQ(fbo.pixel(4, 4)[1], 0.0f);
    }
    // Back in the original context the same group draws green again, so the refusal left the item
    // usable.
    context().makeCurrent();
    expectRGB(draw(group, *camera).pixel(32, 32), {0, 1, 0});
}

TEST_F(SceneGL, APassWithAShaderDrawsThroughPaintWithShader) {
    class Recorder : public rova::GLGraphicsItem {
    public:
        static std::shared_ptr<Recorder> create() {
            return adopt(std::shared_ptr<Recorder>(new Recorder()));
        }
        void paint(Camera&) override { ++paints; }
        void paintWithShader(Camera&, rova::Shader& shader,
                             const rova::PaintOptions& options) override {
            used = &shader;
            seen = options;
        }
        int paints = 0;
        rova::Shader* used = nullptr;
        rova::PaintOptions seen;
    };
    rova::Shader depth(rova::light_shaders::shadow_vertex_shader,
                       rova::light_shaders::empty_fragment_shader);
    auto camera = topCamera();
    auto item = Recorder::create();
    // Rendering with a shader sends each item to paintWithShader, along with the options, instead
    // of paint.
    RenderGroup{item}.render(*camera, &depth, {{"select", 1}});
    EXPECT_EQ(item->paints, 0);
    EXPECT_EQ(item->used, &depth);
    EXPECT_EQ(item->seen.at("select"), tavex::Value(1));
}

// ---------------------------------------------------------------------------------------------
// Line plot item

TEST_F(SceneGL, LinesDrawOnlyPointsThatHaveColours) {
    auto camera = topCamera();
    const NdArray pts =
        NdArray::from_vector<float>({3, 3}, {-0.9f, 0.0156f, 0, 0, 0.0156f, 0, 0.9f, 0.0156f, 0});
    auto line = rova::GLLinePlotItem::create(
        {.pos = pts, .lineWidth = 3, .color = std::nullopt, .glOptions = std::string("opaque")});
    expectRGB(draw(RenderGroup{line}, *camera).pixel(16, 32), {1, 1, 1});  // no colour yet: white
    // Colours for only the first two of three points: the test expects the segment from -0.9 to 0
    // drawn, and the one from 0 to 0.9 not yet drawn.
    line->setData(std::nullopt, NdArray::from_vector<float>({2, 4}, {1, 0, 0, 1, 1, 0, 0, 1}));
    auto& fbo = draw(RenderGroup{line}, *camera);
    expectRGB(fbo.pixel(16, 32), {1, 0, 0});
    expectRGB(fbo.pixel(48, 32), {0, 0, 0});  // the third point has no colour: its segment waits
    // The line width and the stipple being off are checked after the draw.
    EXPECT_EQ(integer(GL_LINE_WIDTH), 3);
    EXPECT_FALSE(glIsEnabled(GL_LINE_STIPPLE));

    // A stipple pattern of 0 has no bits set, so every pixel of the line is masked out; stippling
    // is still off after the draw.
    auto dashed = rova::GLLinePlotItem::create({.pos = pts, .lineWidth = 3, .lineStipple = 0});
    expectRGB(draw(RenderGroup{dashed}, *camera).pixel(16, 32), {0, 0, 0});  // no bit set: nothing
    EXPECT_FALSE(glIsEnabled(GL_LINE_STIPPLE));
}

TEST_F(SceneGL, PointsAppendedFromAnotherThreadWhileFramesAreDrawn) {
    auto camera = topCamera();
    auto line = rova::GLLinePlotItem::create(
        {.lineWidth = 3, .color = std::nullopt, .glOptions = std::string("opaque")});
    const RenderGroup group{line};
    constexpr int kPoints = 400;
    // Appends 400 points from a second thread while the main thread draws 20 frames, so each frame
    // sees some prefix of the data.
    std::thread writer([&] {
        for (int i = 0; i < kPoints; ++i) {
            // Spacing of 1.8 / 399, so the first point is at -0.9 and the last exactly at 0.9.
            const float x = -0.9f + 1.8f * static_cast<float>(i) / (kPoints - 1);
            // Colour (0, 255, 0) is expected to show as full green.
            line->addData(NdArray::from_vector<float>({3}, {x, 0.0156f, 0}),
                          NdArray::from_vector<double>({3}, {0, 255, 0}));
        }
    });
    for (int frame = 0; frame < 20; ++frame) draw(group, *camera);
    writer.join();
    // After join every point is in, so the line runs from column 3.2 (x = -0.9) to column 60.8 (x
    // = 0.9), covering the columns checked at 4 and 59.
    auto& fbo = draw(group, *camera);
    expectRGB(fbo.pixel(4, 32), {0, 1, 0});
    expectRGB(fbo.pixel(59, 32), {0, 1, 0});
}
