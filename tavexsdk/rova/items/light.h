// Lights of the scene graph and the lighting of lit items.
//
// PointLight: Phong colour terms and distance attenuation of one light (a directional light when
// `directional`), written into one element of the lit shader's light array; a child orthographic
// Camera (the shadow camera) aimed from the light at the world origin; the light's shadow casters
// and its shadow map; and, when visible, a small sphere marker in its diffuse colour.
// LineLight: a segment light (the shader lights each fragment from the nearest point of the
// segment), drawn as a line.
// LightMixin: the second base of every lit item: its lights, and the shader uniforms they write.
//
//   auto sun = rova::PointLight::create({.pos = {3, 2, 5}, .render_shadow = true});
//   auto box = rova::GLMeshItem::create({.vertexes = v, .indices = f, .lights = {sun}});
//   // each frame, with the GL context current:
//   sun->renderShadow();                 // the casters (box) into the shadow map
//   lights.render(camera); items.render(camera);
//
// Lights and lit items refer to each other: the item holds its lights (shared pointers), a light
// holds its casters weakly, so a caster that nobody else holds goes away and leaves the light's
// list by itself.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rova/GLGraphicsItem.h"
#include "rova/transform3d.h"
#include "utils/value/value.h"

namespace rova {

class Camera;
class FBO;
class GLDataBlock;
class Shader;
class VAO;
class VBO;
class EBO;

// GLSL sources of the light module, each beginning with a line break.
namespace light_shaders {
extern const char* const vertex_shader;          // the marker: proj_view * model * aPos
extern const char* const fragment_shader;        // the marker: _lightColor, opaque
extern const char* const shadow_vertex_shader;   // depth pass: view, proj, model
extern const char* const empty_fragment_shader;  // depth pass: no colour
extern const char* const light_fragment_shader;  // the lit items' fragment stage
}  // namespace light_shaders

// The lit shader's light array holds this many lights.
inline constexpr int MAX_POINT_LIGHTS = 10;

struct PointLightOptions {
    Vec3d pos{0.0, 0.0, 1.0};
    Vec3d ambient{0.2, 0.2, 0.2};
    Vec3d diffuse{0.8, 0.8, 0.8};
    Vec3d specular{1.0, 1.0, 1.0};
    double constant = 1.0;
    double linear = 0.01;
    double quadratic = 0.001;
    bool visible = false;  // the marker
    bool directional = false;
    bool render_shadow = false;
    std::array<int, 2> shadow_size{1600, 1600};  // width, height of the shadow map
    bool light_frustum_visible = false;          // the shadow camera's gizmo
    GLOptionsArg glOptions = std::string("opaque");
};

// The shadow camera's box in its own axes (left..top across the viewing direction, near..far
// along it, measured from the plane through the world origin), the depth bias in world units and
// the sample count of the lit shader's shadow filter.
struct ShadowOptions {
    double left = -4, right = 4, bottom = -4, top = 4, near = -20, far = 20;
    std::optional<double> bias{};
    std::optional<double> sampleNum{};
};

class PointLight : public GLGraphicsItem {
public:
    // 0 here, 1 for LineLight: the shader's `type` member.
    virtual int Type() const { return 0; }

    static std::shared_ptr<PointLight> create(PointLightOptions options = {});

    // The light's world position.
    virtual Vec3d position() const;
    // Moves the light there and re-aims the shadow camera.
    virtual void set_position(const Vec3d& pos);
    // Writes this light into the shader's light struct `name` ("pointLight[2]"): .position,
    // .ambient, .diffuse, .specular, .constant, .linear, .quadratic, .directional,
    // .renderShadow (true only with render_shadow and a shadow map), .type, and, once the map
    // exists, .shadowMap (bound on the next texture unit), .lightSpaceMatrix, .bias, .sampleNum.
    virtual void set_uniform(Shader& shader, const std::string& name);
    // Applies what is given: position, colours, the marker's visibility, render_shadow.
    void set_data(const std::optional<Vec3d>& pos = std::nullopt,
                  const std::optional<Vec3d>& ambient = std::nullopt,
                  const std::optional<Vec3d>& diffuse = std::nullopt,
                  const std::optional<Vec3d>& specular = std::nullopt,
                  std::optional<bool> visible = std::nullopt,
                  std::optional<bool> render_shadow = std::nullopt);

    // Every move re-aims the shadow camera. Note the defaults: scale works in the parent's frame
    // here (called through a GLGraphicsItem, the base's default applies).
    void moveTo(double x, double y, double z) override;
    PointLight& translate(double dx, double dy, double dz, bool local = false) override;
    PointLight& rotate(double angle, double x, double y, double z, bool local = false) override;
    PointLight& scale(double x, double y, double z, bool local = false) override;

    // --- shadow casters (held weakly) ---
    void add_shadow_item(const std::shared_ptr<GLGraphicsItem>& item);
    // Union: new ones appended, duplicates dropped, re-sorted by depth value.
    void add_shadow_items(const std::vector<std::shared_ptr<GLGraphicsItem>>& items);
    void remove_shadow_item(const GLGraphicsItem* item);
    // The casters alive, in ascending depth value.
    std::vector<std::shared_ptr<GLGraphicsItem>> shadow_items() const;

    // --- shadows ---
    // The shadow camera's box; a given bias is stored as bias / (far - near) and a given sample
    // count as it is. A bias with far equal to near is a ZeroDivisionError and changes nothing.
    void setShadow(const ShadowOptions& options = {});
    // Aims the shadow camera from the light's world position at the world origin (up +z, or +y
    // when the light is on the z axis; a light at the origin looks from (0, 0, 1)).
    virtual void _update_camera();
    // With render_shadow: makes the map and the depth program on first use, then clears the map
    // and draws the casters into it from the shadow camera (depth test, depth writes and back-face
    // culling on afterwards; framebuffer binding and viewport as before). Otherwise nothing.
    void renderShadow();

    // --- the marker ---
    void initializeGL() override;
    void paint(Camera& camera) override;
    // Frees the marker, the shadow map and the depth program.
    void delete_() override;

    // --- presets ---
    // "position", "ambient", "diffuse", "specular", "constant", "linear", "quadratic", "visible",
    // "directional", "render_shadow", "shadow_size", "light_frustum_visible", in this order.
    virtual tavex::Value toDict() const;
    // Applies a preset in the dictionary's order. Only the keys toDict writes are read, each value
    // checked (three numbers, a number, a truth value, two positive integers) before anything
    // changes: a bad value is a ValueError and nothing is applied; other keys are ignored with a
    // warning.
    void loadDict(const tavex::Value& data);

    Vec3d ambient, diffuse, specular;
    double constant, linear, quadratic;
    bool directional;
    bool render_shadow;
    std::array<int, 2> shadow_size;  // read when the map is made
    std::shared_ptr<Camera> camera;  // the shadow camera, the light's child

    FBO* shadow_fbo() const { return shadow_fbo_.get(); }
    double bias() const { return bias_; }
    double sampleNum() const { return sample_num_; }

protected:
    explicit PointLight(const PointLightOptions& options);
    // The keys a preset may carry, and how one entry is checked and applied.
    virtual bool presetKey(const std::string& key) const;
    virtual void checkPreset(const std::string& key, const tavex::Value& value) const;
    virtual void applyPreset(const std::string& key, const tavex::Value& value);
    void aimAt(Vec3d eye, const Vec3d& center, const Vec3d& up);
    // The marker's GL objects exist (RuntimeError otherwise).
    void requireMarker() const;

    std::unique_ptr<Shader> light_shader_;
    std::unique_ptr<VAO> light_vao_;
    std::unique_ptr<VBO> light_vbo_;
    std::unique_ptr<Shader> shadow_shader_;

private:
    std::vector<std::weak_ptr<GLGraphicsItem>> casters_;
    std::unique_ptr<EBO> light_ebo_;
    std::unique_ptr<FBO> shadow_fbo_;
    double bias_ = 0.0;
    double sample_num_ = 0.0;
};

// A segment light from `position` (the light's origin) to `position2` (an offset `dpos` in the
// light's frame, so the whole segment follows the light's transform).
class LineLight : public PointLight {
public:
    int Type() const override { return 1; }

    // The first end at options.pos, the second at pos2; everything else as for a PointLight.
    static std::shared_ptr<LineLight> create(const PointLightOptions& options = {},
                                             const Vec3d& pos2 = {0.0, 0.0, 2.0});

    // Moves the first end; the second end stays where it is in the world.
    void set_position(const Vec3d& pos) override;
    Vec3d position2() const;
    void set_position2(const Vec3d& pos2);
    const Vec3d& dpos() const { return dpos_; }

    // ".position2", then everything PointLight writes (with .type 1).
    void set_uniform(Shader& shader, const std::string& name) override;
    // From the segment's midpoint, looking at right angles to the segment (which runs left to
    // right across the map). A segment of no length, or one whose line passes through the world
    // origin, is aimed like a point light at the midpoint.
    void _update_camera() override;
    void initializeGL() override;
    // The segment as a 2-pixel line in the diffuse colour (the line width is left at 2).
    void paint(Camera& camera) override;
    // PointLight's preset with "position2" last.
    tavex::Value toDict() const override;

protected:
    LineLight(const PointLightOptions& options, const Vec3d& pos2);
    bool presetKey(const std::string& key) const override;
    void checkPreset(const std::string& key, const tavex::Value& value) const override;
    void applyPreset(const std::string& key, const tavex::Value& value) override;

private:
    void storeOffset(const Vec3d& dpos);

    Vec3d dpos_;
    std::shared_ptr<GLDataBlock> light_vert_;
};

// The lighting side of a lit item (every class with it is also a GLGraphicsItem; the lights live
// in that item's `lights`). The lit fragment shader holds MAX_POINT_LIGHTS lights.
class LightMixin {
public:
    virtual ~LightMixin() = default;

    int light_count() const;
    // Appends the lights (a light listed twice takes two slots) and registers the item as a shadow
    // caster of each. Needs the item's shared pointer: call after create().
    void addLight(const std::shared_ptr<PointLight>& light);
    void addLight(const std::vector<std::shared_ptr<PointLight>>& lights);
    // Removes one occurrence and the item from that light's casters; unknown lights: nothing.
    void removeLight(const std::shared_ptr<PointLight>& light);
    void removeAllLight();
    // Writes the lights into "pointLight[i]" and their count into "nr_point_lights". Beyond
    // MAX_POINT_LIGHTS only the first ones are written (with one warning per item).
    void setupLight(Shader& shader);

private:
    GLGraphicsItem& host();
    const GLGraphicsItem& host() const;
    bool warned_too_many_ = false;
};

}  // namespace rova
