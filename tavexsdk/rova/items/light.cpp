/*
 * Point and line lights as scene items, the lit fragment stage that reads them, and the mixin
 * through which a lit item holds its lights. Each light owns a child orthographic Camera aimed at
 * the world origin, which moves and transforms re-aim. renderShadow draws the light's registered
 * casters through that camera into a depth framebuffer made on first use. set_uniform then fills
 * one pointLight[i] entry of the lit shader, passing the depth texture and the same
 * projection-view so fragments can be compared with the map. LightMixin lists lights on its host
 * item, registers the host as their caster and uploads them before a lit draw.
 */
#include <epoxy/gl.h>

#include "rova/items/light.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "rova/items/Buffer.h"
#include "rova/items/FrameBufferObject.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/render.h"
#include "rova/items/shader.h"
#include "utils/errors.h"

namespace rova {

namespace light_shaders {

// The marker's vertex stage: proj_view comes in as one matrix, unlike the colour items' separate
// view and proj.
const char* const vertex_shader = R"(
#version 330 core
layout (location = 0) in vec3 aPos;

uniform mat4 proj_view;
uniform mat4 model;

void main()
{
    gl_Position = proj_view * model * vec4(aPos, 1.0f);
}
)";

// The marker is drawn in one flat colour, which paint sets to the light's diffuse.
const char* const fragment_shader = R"(
#version 330 core
out vec4 FragColor;

uniform vec3 _lightColor;

void main() {
    FragColor = vec4(_lightColor, 1.0);
}
)";

// Used for the depth pass. After the division by w, depths outside the box are set to 1, so such
// geometry stays at the far plane instead of being clipped in depth.
const char* const shadow_vertex_shader = R"(
#version 330 core
layout (location = 0) in vec3 aPos;

uniform mat4 view;
uniform mat4 proj;
uniform mat4 model;

void main()
{
    gl_Position = proj * view * model * vec4(aPos, 1.0);
    gl_Position = gl_Position / gl_Position.w;
    if(gl_Position.z < -1.0 || gl_Position.z > 1.0)
        gl_Position.z = 1.0;
}
)";

// Only depth is written in the shadow pass, so this stage writes no colour.
const char* const empty_fragment_shader = R"(
#version 330 core
void main()
{
    // gl_FragDepth = gl_FragCoord.z;
}
)";

// The lit stage items use after setupLight. Each light adds ambient plus (1 - shadow) times
// diffuse and specular, scaled by distance attenuation unless it is directional. Type 0 lights
// from position; type 1 lights from the nearest point of the segment position..position2. The
// shadow is the mean of sampleNum jittered map samples, each 0.9 when the depth minus bias lies
// behind the map. With no lights the plain colour is used. The uniform names here must match
// PointLight::set_uniform and setupLight.
const char* const light_fragment_shader = R"glsl(
#version 330 core
out vec4 FragColor;

in vec2 TexCoords;
in vec3 FragPos;
in vec3 Normal;
in vec4 oColor;

uniform vec3 ViewPos;

struct Material {
    bool disable;  // 禁用材质时使用 oColor
    float opacity;
    vec3 ambient;
    vec3 diffuse;
    vec3 specular;
    float shininess;
    bool use_texture;
    sampler2D tex_diffuse;
};
uniform Material material;

struct PointLight {
    int type;
    vec3 position;
    vec3 position2;

    float constant;
    float linear;
    float quadratic;

    vec3 ambient;
    vec3 diffuse;
    vec3 specular;
    bool directional;

    bool renderShadow;
    sampler2D shadowMap;
    mat4 lightSpaceMatrix;
    float bias;
    float sampleNum;
};
#define MAX_POINT_LIGHTS 10
uniform PointLight pointLight[MAX_POINT_LIGHTS];
uniform int nr_point_lights;

vec2 poissonDisk[16] = vec2[](
   vec2( -0.94201624, -0.39906216 ),    vec2( 0.94558609, -0.76890725 ),
   vec2( -0.094184101, -0.92938870 ),   vec2( 0.34495938, 0.29387760 ),
   vec2( -0.91588581, 0.45771432 ),     vec2( -0.81544232, -0.87912464 ),
   vec2( -0.38277543, 0.27676845 ),     vec2( 0.97484398, 0.75648379 ),
   vec2( 0.44323325, -0.97511554 ),     vec2( 0.53742981, -0.47373420 ),
   vec2( -0.26496911, -0.41893023 ),    vec2( 0.79197514, 0.19090188 ),
   vec2( -0.24188840, 0.99706507 ),     vec2( -0.81409955, 0.91437590 ),
   vec2( 0.19984126, 0.78641367 ),      vec2( 0.14383161, -0.14100790 )
);

// 伪随机数生成器 based on a vec3 and an int.
float random(vec3 seed, int i){
	vec4 seed4 = vec4(seed,i);
	float dot_product = dot(seed4, vec4(12.9898,78.233,45.164,94.673));
	return fract(sin(dot_product) * 43758.5453);
}


float ShadowCalculation(PointLight light, vec3 fragPos)
{
    vec4 fragPosLightSpace = light.lightSpaceMatrix * vec4(fragPos, 1.0);
    // 执行透视除法
    vec3 projCoords = fragPosLightSpace.xyz / fragPosLightSpace.w;
    // 变换到[0,1]的范围
    projCoords = projCoords * 0.5 + 0.5;
    // 取得最近点的深度(使用[0,1]范围下的fragPosLight当坐标)
    float closestDepth = texture(light.shadowMap, projCoords.xy).r;
    // 取得当前片段在光源视角下的深度
    float currentDepth = projCoords.z;
    // 检查当前片段是否在阴影中
    float shadow = 0.0;
    vec2 texelSize = 1.0 / textureSize(light.shadowMap, 0);

    for(int i=0; i<light.sampleNum; i++){
        int index = int(16.0*random(floor(fragPos.xyz*1000.0), i)) % 16;
        shadow += currentDepth - light.bias > texture( light.shadowMap, vec2(projCoords.xy + poissonDisk[index]*texelSize)).r ? 0.9 : 0.0;
        //shadow += 1 - texture( light.shadowMap, vec3(projCoords.xy + poissonDisk[index]*texelSize,  projCoords.z-0.004));
    }
    shadow /= light.sampleNum;
    if(projCoords.z > 1.0)
        shadow = 0.0;
    return shadow;
}

vec3 closestPointOnLine(vec3 pt1, vec3 ptA, vec3 ptB) {
    /// 计算线段 ptA-ptB 上到 pt1 的最近点 pt2

    vec3 lineVec = normalize(ptB - ptA);
    vec3 pointVec = pt1 - ptA;
    float projectionLength = dot(pointVec, lineVec);
    projectionLength = clamp(projectionLength, 0.0, length(ptB - ptA));
    return ptA + lineVec * projectionLength;
}

vec3 CalcPointLight(PointLight light, vec3 normal, vec3 fragPos, vec3 viewPos)
{
    vec3 viewDir = normalize(viewPos - fragPos);
    vec3 lightDir = vec3(0);
    vec3 lightPos = vec3(0);
    float attenuation = 1.0;
    float distance = 0.0;

    // 计算光源位置
    if (light.type == 0)
        lightPos = light.position;
    else if (light.type == 1)
        lightPos = closestPointOnLine(fragPos, light.position, light.position2);

    if (light.directional)
        lightDir = normalize(lightPos);
    else{
        lightDir = normalize(lightPos - fragPos);
        distance = length(lightPos - fragPos);
        attenuation = 1.0 / (light.constant + light.linear * distance +
                     light.quadratic * (distance * distance));
    }

    //vec3 halfwayDir = normalize(lightDir + viewDir);
    vec3 reflectDir = reflect(-lightDir, normal);
    // 漫反射着色
    float diff = max(dot(normal, lightDir), 0.0);
    // 镜面光着色
    float spec = pow(max(dot(viewDir, reflectDir), 0.0), max(material.shininess, 1.0));

    // 合并结果
    vec3 ambient  = vec3(0);
    vec3 diffuse  = vec3(0);
    vec3 specular = vec3(0);
    if (material.disable) {
        ambient  = light.ambient  * oColor.rgb * 0.4;
        diffuse  = light.diffuse  * diff * oColor.rgb * 0.6;
        specular = light.specular * spec * oColor.rgb * 0.2;
    } else if (material.use_texture) {
        ambient  = light.ambient  * vec3(texture(material.tex_diffuse, TexCoords));
        diffuse  = light.diffuse  * diff * vec3(texture(material.tex_diffuse, TexCoords));
        specular = light.specular * spec * vec3(texture(material.tex_diffuse, TexCoords));
    } else {
        ambient  = light.ambient  * material.ambient;
        diffuse  = light.diffuse  * diff * material.diffuse;
        specular = light.specular * spec * material.specular;
    }

    // 阴影
    float shadow = 0.0;
    if (light.renderShadow) {
        //float bias = max(0.01 * (1.0 - dot(normal, lightDir)), 0.005);
        shadow = ShadowCalculation(light, fragPos);
    }
    return attenuation * (ambient + (1-shadow) * (specular + diffuse));
}

void main() {
    vec3 result = vec3(0);
    float opacity = 0;
    for(int i = 0; i < nr_point_lights; i++)
        result += CalcPointLight(pointLight[i], Normal, FragPos, ViewPos);

    if (nr_point_lights == 0){
        if(material.disable)
            result = oColor.rgb;
        else if(material.use_texture)
            result = vec3(texture(material.tex_diffuse, TexCoords));
        else
            result = material.diffuse;
    }

    if (material.disable) {
        opacity = oColor.a;
    } else {
        opacity = material.opacity;
    }

    FragColor = vec4(result, opacity);
    FragColor = clamp(FragColor, 0.0, 1.0);
    //float gamma = 2.2;
    //FragColor = vec4(pow(result, vec3(1.0 / gamma)), material.opacity);
}
)glsl";

}  // namespace light_shaders

namespace {

// Euclidean length, used to test for a zero vector.
double norm3(const Vec3d& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// A three-number list, as toDict writes vectors.
tavex::Value list3(const Vec3d& v) { return tavex::Value::list({v[0], v[1], v[2]}); }

// The numbers of a preset value: a list or tuple of numbers, or an array.
std::vector<double> presetNumbers(const std::string& key, const tavex::Value& value) {
    // An array is flattened in storage order. Each item of a sequence must be an int or a float:
    // [1, 2.5] gives {1.0, 2.5}, and [1, "a"] raises ValueError.
    std::vector<double> out;
    if (value.is_array()) {
        const tavex::NdArray& a = value.as_array();
        for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a.at_flat(i));
    } else if (value.is_sequence()) {
        for (const tavex::Value& item : value.items()) {
            if (!item.is_int() && !item.is_float())
                throw tavex::ValueError(
                    fmt::format("preset '{}' holds a value that is not a number", key));
            out.push_back(item.as_float());
        }
    } else {
        throw tavex::ValueError(fmt::format("preset '{}' must be a list of numbers", key));
    }
    // The finiteness check covers arrays too, so NaN or inf never reaches a light.
    for (double v : out)
        if (!std::isfinite(v))
            throw tavex::ValueError(
                fmt::format("preset '{}' holds a number that is not finite", key));
    return out;
}

// Exactly three numbers; an array of any shape with three elements also passes.
Vec3d presetVec3(const std::string& key, const tavex::Value& value) {
    const std::vector<double> v = presetNumbers(key, value);
    if (v.size() != 3)
        throw tavex::ValueError(
            fmt::format("preset '{}' must hold 3 numbers, not {}", key, v.size()));
    return {v[0], v[1], v[2]};
}

// A bool fails here unless the Value reports it as an int.
double presetNumber(const std::string& key, const tavex::Value& value) {
    if ((!value.is_int() && !value.is_float()) || !std::isfinite(value.as_float()))
        throw tavex::ValueError(fmt::format("preset '{}' must be a finite number", key));
    return value.as_float();
}

// Only a bool, 0 or 1 is accepted; 2 or 1.0 raises ValueError.
bool presetFlag(const std::string& key, const tavex::Value& value) {
    if (value.is_bool()) return value.as_bool();
    if (value.is_int() && (value.as_int() == 0 || value.as_int() == 1)) return value.as_int() == 1;
    throw tavex::ValueError(fmt::format("preset '{}' must be a truth value", key));
}

std::array<int, 2> presetSize(const std::string& key, const tavex::Value& value) {
    const std::vector<double> v = presetNumbers(key, value);
    if (v.size() != 2) throw tavex::ValueError(fmt::format("preset '{}' must hold 2 numbers", key));
    // Each side must be whole and within 1..65536, so [1024, 1024.5] or [0, 512] fail. After this
    // check the casts to int are exact.
    for (double d : v)
        if (d < 1 || d > 65536 || d != std::floor(d))
            throw tavex::ValueError(
                fmt::format("preset '{}' must hold two positive whole sizes", key));
    return {static_cast<int>(v[0]), static_cast<int>(v[1])};
}

// The point light's aim: from `eye` at the world origin (a light at the origin looks from
// (0, 0, 1)); up +z, or +y for an eye on the z axis.
std::pair<Vec3d, Vec3d> pointAim(Vec3d eye) {
    if (norm3(eye) == 0.0) eye[2] = 1.0;
    // lookAt needs an up not parallel to the line of sight. An eye at (0, 0, 3) would look along
    // z, so it gets +y; (1, 0, 3) keeps +z.
    const Vec3d up = (eye[0] == 0.0 && eye[1] == 0.0) ? Vec3d{0.0, 1.0, 0.0} : Vec3d{0.0, 0.0, 1.0};
    return {eye, up};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PointLight

PointLight::PointLight(const PointLightOptions& o)
    : GLGraphicsItem(nullptr, 0),
      ambient(o.ambient),
      diffuse(o.diffuse),
      specular(o.specular),
      constant(o.constant),
      linear(o.linear),
      quadratic(o.quadratic),
      directional(o.directional),
      render_shadow(o.render_shadow),
      shadow_size(o.shadow_size) {
    // The camera must exist before setShadow and moveTo, because both use it. Inside this
    // constructor, moveTo aims it as a point light. LineLight re-aims it after storing its offset.
    setGLOptions(o.glOptions);
    camera = Camera::create({.proj_type = "ortho"});
    addChildItem(camera);
    // Every setShadow call replaces the whole box with the option's six values. Here those are the
    // option defaults, with bias 0.05 and 6 samples.
    setShadow({.bias = 0.05, .sampleNum = 6});
    PointLight::moveTo(o.pos[0], o.pos[1], o.pos[2]);
    setVisible(o.visible);
    camera->setVisible(o.light_frustum_visible, true);
}

std::shared_ptr<PointLight> PointLight::create(PointLightOptions options) {
    return adopt(std::shared_ptr<PointLight>(new PointLight(options)));
}

// The light's position is the translation of its world transform, which the shader receives as
// position.
Vec3d PointLight::position() const { return transform(false).toTranslation(); }

void PointLight::set_position(const Vec3d& pos) {
    moveTo(pos[0], pos[1], pos[2]);
    _update_camera();
}

// Each name is a field of the shader's PointLight struct under `name`, such as
// pointLight[2].ambient.
void PointLight::set_uniform(Shader& shader, const std::string& name) {
    shader.set_uniform(name + ".position", position(), "vec3");
    shader.set_uniform(name + ".ambient", ambient, "vec3");
    shader.set_uniform(name + ".diffuse", diffuse, "vec3");
    shader.set_uniform(name + ".specular", specular, "vec3");
    shader.set_uniform(name + ".constant", constant, "float");
    shader.set_uniform(name + ".linear", linear, "float");
    shader.set_uniform(name + ".quadratic", quadratic, "float");
    shader.set_uniform(name + ".directional", directional, "bool");
    // renderShadow is sent true only once the depth framebuffer exists, so the shader never
    // samples a map that was not made.
    shader.set_uniform(name + ".renderShadow", render_shadow && shadow_fbo_ != nullptr, "bool");
    shader.set_uniform(name + ".type", Type(), "int");
    // Without a framebuffer the shadow fields are left unset, and the shader does not read them
    // because renderShadow is false.
    if (!shadow_fbo_) return;
    shader.set_uniform(name + ".shadowMap", shadow_fbo_->depth_texture()->bindTexUnit(),
                       "sampler2D");
    // This is the same projection-view the shadow pass drew with, so a fragment's world position
    // maps to its texel and depth in the map.
    shader.set_uniform(name + ".lightSpaceMatrix", camera->get_proj_view_matrix(), "mat4");
    shader.set_uniform(name + ".bias", bias_, "float");
    shader.set_uniform(name + ".sampleNum", sample_num_, "float");
}

// Each given value replaces the stored one. A position goes through set_position, so the shadow
// camera follows it.
void PointLight::set_data(const std::optional<Vec3d>& pos, const std::optional<Vec3d>& ambient_,
                          const std::optional<Vec3d>& diffuse_,
                          const std::optional<Vec3d>& specular_, std::optional<bool> visible,
                          std::optional<bool> render_shadow_) {
    if (pos) set_position(*pos);
    if (ambient_) ambient = *ambient_;
    if (diffuse_) diffuse = *diffuse_;
    if (specular_) specular = *specular_;
    if (visible) setVisible(*visible);
    if (render_shadow_) render_shadow = *render_shadow_;
}

// Each transform override calls the base and then re-aims the shadow camera at the origin from the
// new position.
void PointLight::moveTo(double x, double y, double z) {
    GLGraphicsItem::moveTo(x, y, z);
    _update_camera();
}

PointLight& PointLight::translate(double dx, double dy, double dz, bool local) {
    GLGraphicsItem::translate(dx, dy, dz, local);
    _update_camera();
    return *this;
}

PointLight& PointLight::rotate(double angle, double x, double y, double z, bool local) {
    GLGraphicsItem::rotate(angle, x, y, z, local);
    _update_camera();
    return *this;
}

PointLight& PointLight::scale(double x, double y, double z, bool local) {
    GLGraphicsItem::scale(x, y, z, local);
    _update_camera();
    return *this;
}

// --- casters ---

void PointLight::add_shadow_item(const std::shared_ptr<GLGraphicsItem>& item) {
    add_shadow_items({item});
}

// Starts from the living casters, so expired ones drop out when something is added. Null items and
// items already listed, including repeats within `items`, are skipped. When nothing new is added,
// casters_ is left as it was.
void PointLight::add_shadow_items(const std::vector<std::shared_ptr<GLGraphicsItem>>& items) {
    std::vector<std::shared_ptr<GLGraphicsItem>> members = shadow_items();
    bool added = false;
    for (const auto& item : items) {
        if (!item || std::find(members.begin(), members.end(), item) != members.end()) continue;
        members.push_back(item);
        added = true;
    }
    if (!added) return;
    // A stable sort by depthValue: the shadow pass draws in item depth order, and equal depths
    // keep the order they were added in.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        return a->depthValue() < b->depthValue();
    });
    // The casters are kept as weak_ptrs, so the light does not keep its items alive.
    casters_.assign(members.begin(), members.end());
}

void PointLight::remove_shadow_item(const GLGraphicsItem* item) {
    // Items are matched by address, and expired entries are cleared on the same pass.
    std::erase_if(casters_, [item](const std::weak_ptr<GLGraphicsItem>& w) {
        const auto alive = w.lock();
        return !alive || alive.get() == item;
    });
}

// Expired items are skipped, so the result holds only items still alive.
std::vector<std::shared_ptr<GLGraphicsItem>> PointLight::shadow_items() const {
    std::vector<std::shared_ptr<GLGraphicsItem>> out;
    out.reserve(casters_.size());
    for (const auto& w : casters_)
        if (auto item = w.lock()) out.push_back(std::move(item));
    return out;
}

// --- shadows ---

void PointLight::setShadow(const ShadowOptions& o) {
    // The check comes before any change: a box with far equal to near would make the bias division
    // by zero.
    if (o.bias && o.far == o.near)
        throw tavex::ZeroDivisionError("the shadow box has no depth (far equals near)");
    camera->set_proj_matrix(
        {.ortho_space = std::array<double, 6>{o.left, o.right, o.bottom, o.top, o.near, o.far}});
    // The bias is given in world depth and stored in depth-map units, which cover far - near. For
    // example 0.05 over a box from -5 to 15 gives 0.0025. Shifting near and far by the distance
    // leaves that span unchanged.
    if (o.bias) bias_ = *o.bias / (o.far - o.near);
    if (o.sampleNum) sample_num_ = *o.sampleNum;
}

void PointLight::aimAt(Vec3d eye, const Vec3d& center, const Vec3d& up) {
    camera->set_view_matrix(Matrix4x4::lookAt(eye, center, up));
}

// The light looks at the world origin from its own position; set_view_matrix makes up for the
// light being the camera's parent.
void PointLight::_update_camera() {
    const auto [eye, up] = pointAim(position());
    aimAt(eye, {0.0, 0.0, 0.0}, up);
}

void PointLight::renderShadow() {
    if (!render_shadow) return;
    // On first use, with a GL context current, the shadow program and the depth framebuffer are
    // made. shadow_size is read only here, so a later change takes effect once the framebuffer has
    // been deleted.
    if (!shadow_fbo_) {
        auto program = std::make_unique<Shader>(light_shaders::shadow_vertex_shader,
                                                light_shaders::empty_fragment_shader);
        // If the framebuffer cannot be made, the new program is freed and both stay unset, so the
        // next call tries again.
        try {
            shadow_fbo_ = std::make_unique<FBO>(shadow_size[0], shadow_size[1], FBO::Type::DEPTH);
        } catch (...) {
            program->delete_();
            throw;
        }
        shadow_shader_ = std::move(program);
    }
    // Inside the framebuffer, depth writes are enabled so the clear resets every texel. Back faces
    // are culled, and the living casters are drawn through the light's camera with the depth-only
    // program.
    shadow_fbo_->with([&](FBO&) {
        glDepthMask(GL_TRUE);
        glClear(GL_DEPTH_BUFFER_BIT);
        glEnable(GL_DEPTH_TEST);
        glEnable(GL_CULL_FACE);
        glCullFace(GL_BACK);
        renderItems(shadow_items(), *camera, shadow_shader_.get());
    });
}

// --- marker ---

void PointLight::initializeGL() {
    // The marker is a small sphere of radius 0.05. Its positions go to attribute 0 and its faces
    // become the index buffer.
    const MeshArrays ball = sphere(0.05, 12, 12);
    auto vert = std::make_shared<GLDataBlock>(
        GLDataBlockOptions{.dtype = tavex::DType::F32, .layout = 3, .data = ball.verts});
    auto idx = std::make_shared<GLDataBlock>(
        GLDataBlockOptions{.dtype = tavex::DType::U32, .layout = 3, .data = ball.faces});
    light_vao_ = std::make_unique<VAO>();
    // The VAO stays bound while the buffers are made and the attribute is set, so it records the
    // vertex layout and the index buffer.
    const VAO::Scope bound = light_vao_->scope();
    light_vbo_ = std::make_unique<VBO>(std::vector<std::shared_ptr<GLDataBlock>>{vert});
    light_vbo_->setAttrPointer({0}, AttrIds{0});
    light_ebo_ = std::make_unique<EBO>(idx);
    light_shader_ =
        std::make_unique<Shader>(light_shaders::vertex_shader, light_shaders::fragment_shader);
}

// The shader, VAO and VBO are common to both kinds. PointLight::paint also needs the index buffer,
// which LineLight never makes.
void PointLight::requireMarker() const {
    if (!light_shader_ || !light_vao_ || !light_vbo_)
        throw tavex::RuntimeError(repr() + " has no marker to draw (its initialisation failed)");
}

void PointLight::paint(Camera& view_camera) {
    if (!visible()) return;
    requireMarker();
    if (!light_ebo_)
        throw tavex::RuntimeError(repr() + " has no marker to draw (its initialisation failed)");
    setupGLState();
    light_shader_->with([&](Shader& shader) {
        const VAO::Scope bound = light_vao_->scope();
        shader.set_uniform("proj_view", view_camera.get_proj_view_matrix(), "mat4");
        shader.set_uniform("model", model_matrix(), "mat4");
        shader.set_uniform("_lightColor", diffuse, "vec3");
        // The sphere is drawn as indexed triangles, with the count taken from the index buffer's
        // size.
        glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(light_ebo_->size()), GL_UNSIGNED_INT,
                       nullptr);
    });
}

void PointLight::delete_() {
    // The GL objects are freed first, then the wrappers are dropped and the base item is deleted.
    deleteVertexObjects(light_vao_.get(), {light_vbo_.get(), light_ebo_.get()});
    for (auto* program : {light_shader_.get(), shadow_shader_.get()})
        if (program != nullptr) program->delete_();
    if (shadow_fbo_) shadow_fbo_->delete_();
    light_vao_.reset();
    light_vbo_.reset();
    light_ebo_.reset();
    light_shader_.reset();
    shadow_shader_.reset();
    shadow_fbo_.reset();
    GLGraphicsItem::delete_();
}

// --- presets ---

tavex::Value PointLight::toDict() const {
    // Each key written here is one that presetKey accepts and checkPreset passes, so the result
    // loads back through loadDict.
    return tavex::Value::dict({
        {"position", list3(position())},
        {"ambient", list3(ambient)},
        {"diffuse", list3(diffuse)},
        {"specular", list3(specular)},
        {"constant", constant},
        {"linear", linear},
        {"quadratic", quadratic},
        {"visible", visible()},
        {"directional", directional},
        {"render_shadow", render_shadow},
        {"shadow_size", tavex::Value::list({shadow_size[0], shadow_size[1]})},
        {"light_frustum_visible", camera->visible()},
    });
}

bool PointLight::presetKey(const std::string& key) const {
    static const std::vector<std::string> keys = {
        "position",    "ambient",       "diffuse",     "specular",
        "constant",    "linear",        "quadratic",   "visible",
        "directional", "render_shadow", "shadow_size", "light_frustum_visible"};
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Only validates and stores nothing. Only known keys reach it, so the last branch holds the four
// flag keys.
void PointLight::checkPreset(const std::string& key, const tavex::Value& value) const {
    if (key == "position" || key == "ambient" || key == "diffuse" || key == "specular") {
        presetVec3(key, value);
    } else if (key == "constant" || key == "linear" || key == "quadratic") {
        presetNumber(key, value);
    } else if (key == "shadow_size") {
        presetSize(key, value);
    } else {
        presetFlag(key, value);
    }
}

// Converts the value again and applies it. position re-aims through set_position. A new
// shadow_size applies only to the next framebuffer made.
void PointLight::applyPreset(const std::string& key, const tavex::Value& value) {
    if (key == "position") {
        set_position(presetVec3(key, value));
    } else if (key == "ambient") {
        ambient = presetVec3(key, value);
    } else if (key == "diffuse") {
        diffuse = presetVec3(key, value);
    } else if (key == "specular") {
        specular = presetVec3(key, value);
    } else if (key == "constant") {
        constant = presetNumber(key, value);
    } else if (key == "linear") {
        linear = presetNumber(key, value);
    } else if (key == "quadratic") {
        quadratic = presetNumber(key, value);
    } else if (key == "visible") {
        setVisible(presetFlag(key, value));
    } else if (key == "directional") {
        directional = presetFlag(key, value);
    } else if (key == "render_shadow") {
        render_shadow = presetFlag(key, value);
    } else if (key == "shadow_size") {
        shadow_size = presetSize(key, value);
    } else if (key == "light_frustum_visible") {
        camera->setVisible(presetFlag(key, value), true);
    }
}

// Two passes: every known key is checked before any is applied, so a bad value raises with the
// light unchanged. Unknown or non-string keys are collected for one warning. For example,
// {"ambient": [1, 1, 1], "color": 3} warns about 'color' and sets ambient.
void PointLight::loadDict(const tavex::Value& data) {
    if (!data.is_dict())
        throw tavex::TypeError("a light preset is a dictionary, not " + data.type_name());
    std::vector<std::pair<std::string, const tavex::Value*>> entries;
    std::vector<std::string> ignored;
    for (const auto& [key, value] : data.as_dict().items) {
        if (!key.is_str() || !presetKey(key.as_str())) {
            ignored.push_back(tavex::py_repr(key));
            continue;
        }
        checkPreset(key.as_str(), value);
        entries.emplace_back(key.as_str(), &value);
    }
    if (!ignored.empty()) {
        std::string names;
        for (const auto& name : ignored) names += (names.empty() ? "" : ", ") + name;
        tavex::warn("UserWarning", "light preset keys ignored: " + names);
    }
    // Applied in the dict's order. The pointers refer to `data`, which outlives this loop.
    for (const auto& [key, value] : entries) applyPreset(key, *value);
}

// ---------------------------------------------------------------------------------------------
// LineLight

LineLight::LineLight(const PointLightOptions& o, const Vec3d& pos2)
    : PointLight(o),
      light_vert_(std::make_shared<GLDataBlock>(
          GLDataBlockOptions{.dtype = tavex::DType::F32, .layout = 3})) {
    // The second end is stored as an offset in the light's own frame, and position2 maps it back
    // to world coordinates.
    storeOffset({pos2[0] - o.pos[0], pos2[1] - o.pos[1], pos2[2] - o.pos[2]});
    // Re-aims now that the offset exists. The aim made during PointLight's construction treated
    // the light as a point.
    _update_camera();
}

std::shared_ptr<LineLight> LineLight::create(const PointLightOptions& options, const Vec3d& pos2) {
    return adopt(std::shared_ptr<LineLight>(new LineLight(options, pos2)));
}

void LineLight::storeOffset(const Vec3d& dpos) {
    dpos_ = dpos;
    // Two vertices, the local origin and the offset, form the segment the marker draws.
    light_vert_->set_data(tavex::NdArray::from_vector<float>(
        {2, 3}, {0.0f, 0.0f, 0.0f, static_cast<float>(dpos[0]), static_cast<float>(dpos[1]),
                 static_cast<float>(dpos[2])}));
}

// The second end stays where it was in the world. It is read before the move and then expressed in
// the new frame. The aim made inside moveTo used the old offset, hence the re-aim after it.
void LineLight::set_position(const Vec3d& pos) {
    const Vec3d p2 = position2();
    moveTo(pos[0], pos[1], pos[2]);
    storeOffset(transform(false).inverse() * p2);
    _update_camera();
}

Vec3d LineLight::position2() const { return transform(false) * dpos_; }

// The first end and the transform stay put; only the offset changes. Because set_position keeps
// the second end and set_position2 keeps the first, presets of both ends give both as given in
// either order.
void LineLight::set_position2(const Vec3d& pos2) {
    storeOffset(transform(false).inverse() * pos2);
    _update_camera();
}

// The shader treats type 1 as a segment from position to position2.
void LineLight::set_uniform(Shader& shader, const std::string& name) {
    shader.set_uniform(name + ".position2", position2(), "vec3");
    PointLight::set_uniform(shader, name);
}

// The camera looks from the midpoint toward the axis through the world origin parallel to the
// line. up = e × x, so the line runs across the view. For ends (-1, 0, 2) and (1, 0, 2): eye (0,
// 0, 2), x (1, 0, 0), center the origin, e (0, 0, 2), up (0, 2, 0).
void LineLight::_update_camera() {
    const Vec3d p1 = position(), p2 = position2();
    Vec3d eye{(p1[0] + p2[0]) / 2, (p1[1] + p2[1]) / 2, (p1[2] + p2[2]) / 2};
    if (norm3(eye) == 0.0) eye[2] = 1.0;
    const Vec3d d{p2[0] - p1[0], p2[1] - p1[1], p2[2] - p1[2]};
    const double length = norm3(d);
    if (length >= 1e-9) {
        const Vec3d x{d[0] / length, d[1] / length, d[2] / length};
        // along * x is the foot of the eye on that axis, and e is the eye's offset square to the
        // line.
        const double along = eye[0] * x[0] + eye[1] * x[1] + eye[2] * x[2];
        const Vec3d center{along * x[0], along * x[1], along * x[2]};
        const Vec3d e{eye[0] - center[0], eye[1] - center[1], eye[2] - center[2]};
        const Vec3d up{e[1] * x[2] - e[2] * x[1], e[2] * x[0] - e[0] * x[2],
                       e[0] * x[1] - e[1] * x[0]};
        if (norm3(up) >= 1e-9) return aimAt(eye, center, up);
    }
    // No direction, or a line through the world origin: no plane to look across; aim like a
    // point light from the midpoint.
    const auto [point_eye, point_up] = pointAim(eye);
    aimAt(point_eye, {0.0, 0.0, 0.0}, point_up);
}

// No index buffer: the VBO holds the two-vertex segment block, which storeOffset rewrites.
void LineLight::initializeGL() {
    light_vao_ = std::make_unique<VAO>();
    const VAO::Scope bound = light_vao_->scope();
    light_vbo_ = std::make_unique<VBO>(std::vector<std::shared_ptr<GLDataBlock>>{light_vert_});
    light_vbo_->setAttrPointer({0}, AttrIds{0});
    light_shader_ =
        std::make_unique<Shader>(light_shaders::vertex_shader, light_shaders::fragment_shader);
    if (shadow_shader_) shadow_shader_->delete_();  // a shadow pass may have made one already
    shadow_shader_ = std::make_unique<Shader>(light_shaders::shadow_vertex_shader,
                                              light_shaders::empty_fragment_shader);
}

void LineLight::paint(Camera& view_camera) {
    if (!visible()) return;
    requireMarker();
    setupGLState();
    light_shader_->with([&](Shader& shader) {
        const VAO::Scope bound = light_vao_->scope();
        // light_vert_ changes whenever an end moves; commit runs on every paint while the VAO is
        // bound.
        light_vbo_->commit();
        shader.set_uniform("proj_view", view_camera.get_proj_view_matrix(), "mat4");
        shader.set_uniform("model", model_matrix(), "mat4");
        shader.set_uniform("_lightColor", diffuse, "vec3");
        glLineWidth(2);
        glDrawArrays(GL_LINES, 0, 2);
    });
}

// Adds the second end to the point light's keys, which keeps toDict and loadDict in step.
tavex::Value LineLight::toDict() const {
    tavex::Value out = PointLight::toDict();
    out.set("position2", list3(position2()));
    return out;
}

bool LineLight::presetKey(const std::string& key) const {
    return key == "position2" || PointLight::presetKey(key);
}

void LineLight::checkPreset(const std::string& key, const tavex::Value& value) const {
    if (key == "position2") {
        presetVec3(key, value);
    } else {
        PointLight::checkPreset(key, value);
    }
}

void LineLight::applyPreset(const std::string& key, const tavex::Value& value) {
    if (key == "position2") {
        set_position2(presetVec3(key, value));
    } else {
        PointLight::applyPreset(key, value);
    }
}

// ---------------------------------------------------------------------------------------------
// LightMixin

GLGraphicsItem& LightMixin::host() {
    // A cross-cast: the concrete class must derive from both this mixin and GLGraphicsItem,
    // otherwise each mixin call raises TypeError.
    auto* item = dynamic_cast<GLGraphicsItem*>(this);
    if (item == nullptr) throw tavex::TypeError("a lit item must also be a GLGraphicsItem");
    return *item;
}

// The const version shares the same cast and error.
const GLGraphicsItem& LightMixin::host() const { return const_cast<LightMixin*>(this)->host(); }

// Counts every listed light, including any past the shader's limit.
int LightMixin::light_count() const { return static_cast<int>(host().lights.size()); }

// A null light is ignored. The host must already be owned by a shared_ptr for shared_from_this.
// Adding a light twice lists it twice here, while its casters keep the item once.
void LightMixin::addLight(const std::shared_ptr<PointLight>& light) {
    if (!light) return;
    GLGraphicsItem& item = host();
    item.lights.push_back(light);
    light->add_shadow_item(item.shared_from_this());
}

void LightMixin::addLight(const std::vector<std::shared_ptr<PointLight>>& lights) {
    for (const auto& light : lights) addLight(light);
}

void LightMixin::removeLight(const std::shared_ptr<PointLight>& light) {
    auto& lights = host().lights;
    auto it = std::find(lights.begin(), lights.end(), light);
    if (it == lights.end()) return;
    // The item leaves the light's casters before the erase, because `light` may refer to the
    // element the erase destroys.
    light->remove_shadow_item(&host());
    lights.erase(it);
}

// Every light drops the host from its casters before the list is cleared.
void LightMixin::removeAllLight() {
    auto& lights = host().lights;
    for (const auto& light : lights) light->remove_shadow_item(&host());
    lights.clear();
}

// Lights past MAX_POINT_LIGHTS are left out, with one warning per item. With two lights over the
// limit, the last two are unlit. MAX_POINT_LIGHTS must not exceed the shader's array of 10.
void LightMixin::setupLight(Shader& shader) {
    const auto& lights = host().lights;
    const int count = std::min(static_cast<int>(lights.size()), MAX_POINT_LIGHTS);
    if (static_cast<int>(lights.size()) > MAX_POINT_LIGHTS && !warned_too_many_) {
        warned_too_many_ = true;
        tavex::warn("UserWarning",
                    fmt::format("{} has {} lights; the lit shader takes the first {}",
                                host().repr(), lights.size(), MAX_POINT_LIGHTS));
    }
    for (int i = 0; i < count; ++i)
        lights[static_cast<std::size_t>(i)]->set_uniform(shader, fmt::format("pointLight[{}]", i));
    // nr_point_lights bounds the shader's loop. When it is 0, the shader falls back to the plain
    // material or vertex colour.
    shader.set_uniform("nr_point_lights", count, "int");
}

}  // namespace rova
