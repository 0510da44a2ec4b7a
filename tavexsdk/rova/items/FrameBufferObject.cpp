/*
 * Builds and drives an off-screen framebuffer. The constructor binds the new framebuffer, attaches
 * a colour texture, a depth texture or a depth renderbuffer according to the type, checks
 * completeness and unbinds again. bind() and unbind() share the saved_ stack, so each unbind
 * restores the framebuffer and viewport that its matching bind replaced. resize() re-allocates the
 * attachments in place and delete_() frees them; both need a current GL context.
 */
#include <epoxy/gl.h>

#include "rova/items/FrameBufferObject.h"

#include <fmt/format.h>

#include "rova/items/shader.h"
#include "utils/errors.h"

namespace rova {

FBO::FBO(int width, int height, Type type) : width_(width), height_(height), type_(type) {
    GLuint id = 0;
    glGenFramebuffers(1, &id);
    id_ = id;
    // The attachment calls below act on whichever framebuffer is bound, so this one must be bound
    // first; the binding this replaces is pushed and restored by the unbind calls further down.
    bind();
    // Starts as complete, so STENCIL and DEPTH_STENCIL, which attach nothing and skip the check,
    // pass the test after unbinding.
    GLenum status = GL_FRAMEBUFFER_COMPLETE;
    try {
        if (type == Type::RGB || type == Type::RGBD) {
            rgb_texture_ = create_rgb_texture(width, height);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                   *rgb_texture_->id(), 0);
        }
        if (type == Type::RGB) {
            GLuint rb = 0;
            glGenRenderbuffers(1, &rb);
            depth_renderbuffer_ = rb;
            glBindRenderbuffer(GL_RENDERBUFFER, rb);
            glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT, width, height);
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, rb);
        }
        if (type == Type::DEPTH || type == Type::RGBD) {
            depth_texture_ = create_depth_texture(width, height);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D,
                                   *depth_texture_->id(), 0);
        }
        if (type == Type::DEPTH) {
            // With no colour attachment, draw and read buffers naming GL_COLOR_ATTACHMENT0 would
            // leave the framebuffer incomplete.
            glDrawBuffer(GL_NONE);
            glReadBuffer(GL_NONE);
        }
        // A driver that cannot render to these formats would otherwise give empty pictures.
        if (type == Type::RGB || type == Type::DEPTH || type == Type::RGBD)
            status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    } catch (...) {
        // Restores the previous binding and frees whatever was already created before the error
        // goes on.
        unbind();
        delete_();
        throw;
    }
    unbind();
    // Checked only after unbind(), so the caller's framebuffer and viewport are back before the
    // error is raised.
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        delete_();
        throw tavex::RuntimeError(
            fmt::format("framebuffer is not complete: status 0x{:X}", status));
    }
}

void FBO::bind() {
    // The viewport is saved too, because bind() overwrites it with this framebuffer's size.
    Saved saved{};
    GLint framebuffer = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    saved.framebuffer = static_cast<uint32_t>(framebuffer);
    glGetIntegerv(GL_VIEWPORT, saved.viewport.data());
    saved_.push_back(saved);
    glBindFramebuffer(GL_FRAMEBUFFER, id_);
    glViewport(0, 0, width_, height_);
}

void FBO::unbind() {
    if (saved_.empty()) return;  // nothing saved: nothing to restore
    const Saved saved = saved_.back();
    saved_.pop_back();
    glBindFramebuffer(GL_FRAMEBUFFER, saved.framebuffer);
    glViewport(saved.viewport[0], saved.viewport[1], saved.viewport[2], saved.viewport[3]);
}

void FBO::with(const std::function<void(FBO&)>& body) {
    runInScope([this] { bind(); }, [this] { unbind(); }, [&] { body(*this); });
}

// Only the stored size changes for the viewport; it takes effect at the next bind(). The
// attachments keep their names and stay attached, and the renderbuffer is left bound to
// GL_RENDERBUFFER.
void FBO::resize(int width, int height) {
    width_ = width;
    height_ = height;
    if (depth_texture_) depth_texture_->resize(width, height);
    if (rgb_texture_) rgb_texture_->resize(width, height);
    if (depth_renderbuffer_ != 0) {
        glBindRenderbuffer(GL_RENDERBUFFER, depth_renderbuffer_);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT, width, height);
    }
}

// Resetting depth_renderbuffer_ to 0 keeps a later resize() or delete_() from using the freed
// renderbuffer.
void FBO::delete_() {
    if (depth_texture_) depth_texture_->delete_();
    if (rgb_texture_) rgb_texture_->delete_();
    if (depth_renderbuffer_ != 0) {
        const GLuint rb = depth_renderbuffer_;
        glDeleteRenderbuffers(1, &rb);
        depth_renderbuffer_ = 0;
    }
    const GLuint id = id_;
    glDeleteFramebuffers(1, &id);
}

namespace {

// An attachment texture without image, nearest filtering, its storage allocated; left bound to
// GL_TEXTURE_2D of the active unit.
std::shared_ptr<Texture2D> attachmentTexture(int width, int height, GLenum wrap,
                                             GLenum internal_format, GLenum format,
                                             GLenum data_type, const GLfloat* border = nullptr) {
    // An empty source and no texture type: width, height and the formats alone describe the
    // storage.
    auto texture = std::make_shared<Texture2D>(TextureSource{},
                                               Texture2DOptions{.tex_type = std::nullopt,
                                                                .mag_filter = GL_NEAREST,
                                                                .min_filter = GL_NEAREST,
                                                                .wrap_s = wrap,
                                                                .wrap_t = wrap,
                                                                .width = width,
                                                                .height = height,
                                                                .internal_format = internal_format,
                                                                .format = format,
                                                                .data_type = data_type});
    texture->bind();
    // The border colour is set while the texture is bound, before its storage is allocated.
    if (border != nullptr) glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
    texture->uploadTexture();
    return texture;
}

}  // namespace

std::shared_ptr<Texture2D> FBO::create_rgb_texture(int width, int height) {
    return attachmentTexture(width, height, GL_REPEAT, GL_RGB16F, GL_RGB, GL_HALF_FLOAT);
}

std::shared_ptr<Texture2D> FBO::create_depth_texture(int width, int height) {
    // A border of 1.0 is the far-plane depth, so a shadow-map lookup outside the texture finds
    // nothing in front.
    const GLfloat border[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    return attachmentTexture(width, height, GL_CLAMP_TO_BORDER, GL_DEPTH_COMPONENT,
                             GL_DEPTH_COMPONENT, GL_FLOAT, border);
}

}  // namespace rova
