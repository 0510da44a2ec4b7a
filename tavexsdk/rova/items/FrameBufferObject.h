// An off-screen render target: one framebuffer object with a colour texture, a depth texture or
// both, so that what is drawn into it can be sampled (shadow maps) or read back (virtual cameras).
//
//   rova::FBO fbo(640, 480, rova::FBO::Type::RGB);   // GL context current
//   {
//       auto bound = fbo.scope();   // framebuffer bound, viewport (0, 0, 640, 480)
//       ... draw ...
//   }                               // the previous framebuffer and viewport again
//   tavex::NdArray image = fbo.rgb_texture()->getTexture();   // 480 x 640 x 3 float16
//
// Destruction frees nothing (the context may not be current then); the owner calls delete_().
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "rova/items/texture.h"

namespace rova {

class FBO {
public:
    enum class Type { RGB = 0, DEPTH = 1, RGBD = 2, STENCIL = 3, DEPTH_STENCIL = 4 };

    // RGB: colour texture + a depth renderbuffer; DEPTH: depth texture only (draw and read buffers
    // GL_NONE); RGBD: colour and depth textures. STENCIL and DEPTH_STENCIL attach nothing. The
    // framebuffer binding and viewport are as before afterwards. A framebuffer of the first three
    // kinds that GL does not report complete is a RuntimeError naming the status, and nothing is
    // left allocated.
    explicit FBO(int width = 1600, int height = 1600, Type type = Type::DEPTH);
    FBO(const FBO&) = delete;
    FBO& operator=(const FBO&) = delete;

    const std::shared_ptr<Texture2D>& depth_texture() const { return depth_texture_; }
    const std::shared_ptr<Texture2D>& rgb_texture() const { return rgb_texture_; }
    uint32_t id() const { return id_; }
    int width() const { return width_; }
    int height() const { return height_; }
    Type type() const { return type_; }

    // Saves the current framebuffer binding and viewport, binds this framebuffer and sets the
    // viewport to its size. Binds nest, also of the same FBO: each unbind() restores what the
    // matching bind() found.
    void bind();
    void unbind();

    class [[nodiscard]] Scope {
    public:
        explicit Scope(FBO& fbo) : fbo_(fbo) { fbo_.bind(); }
        ~Scope() { fbo_.unbind(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        FBO& fbo_;
    };
    // bind() now, unbind() when the scope ends, also by an error (which goes on).
    Scope scope() { return Scope(*this); }
    // Runs `body` between bind() and unbind(); an error leaving it prints "An exception occurred:
    // Type: message", restores and goes on to the caller.
    void with(const std::function<void(FBO&)>& body);

    // New size for the next bind(): the textures (and the RGB kind's depth renderbuffer) are
    // re-allocated empty at that size and stay attached.
    void resize(int width, int height);
    // Deletes the textures, the depth renderbuffer and the framebuffer.
    void delete_();

    // A colour texture without image: GL_RGB16F (three half floats), nearest filtering, repeat.
    static std::shared_ptr<Texture2D> create_rgb_texture(int width, int height);
    // A depth texture: GL_DEPTH_COMPONENT floats in [0, 1] (1 at the far plane), nearest
    // filtering, clamped to a border of 1.0 so lookups outside read the far plane.
    static std::shared_ptr<Texture2D> create_depth_texture(int width, int height);

private:
    struct Saved {
        uint32_t framebuffer;
        std::array<int, 4> viewport;
    };

    uint32_t id_ = 0;
    int width_, height_;
    Type type_;
    std::shared_ptr<Texture2D> rgb_texture_;
    std::shared_ptr<Texture2D> depth_texture_;
    uint32_t depth_renderbuffer_ = 0;
    std::vector<Saved> saved_;
};

}  // namespace rova
