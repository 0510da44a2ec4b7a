// GLBoxItem and GLBoxTextureItem: a solid axis-aligned box centred on the item's origin, lit by
// one fixed white point light at world (3, 2, 2) (ambient 0.2 plus diffuse, no specular), in one
// colour or showing the package's box picture on each face. The scene's lights, shadow maps and
// depth pictures take no part.
//
//   auto box = rova::GLBoxItem::create({.size = rova::Vector3(2, 1, 0.5)});
#pragma once

#include <memory>
#include <span>

#include "rova/GLGraphicsItem.h"
#include "rova/transform3d.h"

namespace rova {

class GLDataBlock;
class Shader;
class Texture2D;
class VAO;
class VBO;

// What both boxes share: the size, the geometry blocks and the GL objects of a box lit by the
// fixed light.
class LitBoxBase : public GLGraphicsItem {
public:
    ~LitBoxBase() override;
    // The stored side lengths themselves (writing them does not change the drawn box, whose
    // vertices are made once).
    std::span<float, 3> size() { return size_.xyz(); }

    void initializeGL() override;
    void delete_() override;

protected:
    LitBoxBase(std::shared_ptr<GLGraphicsItem> parentItem, const GLOptionsArg& glOptions,
               const Vector3& size, bool textured);
    // The program with the camera, item and light uniforms handed over (applied at its use).
    Shader& preparedShader(Camera& camera);

    Vector3 size_;
    bool textured_;
    std::shared_ptr<GLDataBlock> _vert, _norm, _uv;
    std::unique_ptr<Shader> shader;
    std::unique_ptr<VAO> vao;
    std::unique_ptr<VBO> vbo;
};

struct GLBoxItemOptions {
    Vector3 size = Vector3(1.0, 1.0, 1.0);
    Vector3 color = Vector3(1.0, 0.5, 0.31);  // 0..1, used as it is
    GLOptionsArg glOptions = std::string("opaque");
    std::shared_ptr<GLGraphicsItem> parentItem{};
};

class GLBoxItem : public LitBoxBase {
public:
    static std::shared_ptr<GLBoxItem> create(GLBoxItemOptions options = {});

    const Vector3& color() const { return color_; }
    void paint(Camera& camera) override;

protected:
    explicit GLBoxItem(const GLBoxItemOptions& options);

private:
    Vector3 color_;
};

struct GLBoxTextureItemOptions {
    Vector3 size = Vector3(1.0, 1.0, 1.0);
    GLOptionsArg glOptions = std::string("opaque");
    std::shared_ptr<GLGraphicsItem> parentItem{};
};

// The picture is rova_resources_dir()/"textures/box.png", read by the constructor (a missing or
// unreadable file fails the construction, before any GL work); its red, green and blue show,
// first row at texture coordinate t = 0.
class GLBoxTextureItem : public LitBoxBase {
public:
    static std::shared_ptr<GLBoxTextureItem> create(GLBoxTextureItemOptions options = {});

    std::shared_ptr<Texture2D> texture;

    void paint(Camera& camera) override;
    void delete_() override;

protected:
    explicit GLBoxTextureItem(const GLBoxTextureItemOptions& options);
};

}  // namespace rova
