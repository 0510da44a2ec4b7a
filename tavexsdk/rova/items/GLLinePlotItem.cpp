/*
 * Draws one poly-line from two CPU-side data blocks, F32 positions in rows of three and F16
 * colours in rows of four, which setData and addData fill under a mutex from any thread.
 * initializeGL builds the program, the vertex array and an expandable dynamic buffer that feeds
 * the position block to attribute 0 and the colour block to attribute 1. paint commits the pending
 * rows under the same mutex and draws a single line strip. A marker child, when one is given,
 * receives each position array the line receives. initializeGL must run before paint, which
 * otherwise raises a RuntimeError once points exist.
 */
#include <epoxy/gl.h>

#include "rova/items/GLLinePlotItem.h"

#include <algorithm>

#include "rova/items/Buffer.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/itemGL.h"
#include "rova/items/shader.h"
#include "utils/errors.h"

namespace rova {

// The VBO built in initializeGL shares both blocks, so later set_data and add_data calls reach the
// GPU through them at the next commit.
GLLinePlotItem::GLLinePlotItem(const GLLinePlotItemOptions& options)
    : GLGraphicsItem(options.parentItem),
      line_width_(options.lineWidth),
      line_stipple_(options.lineStipple),
      _verts(std::make_shared<GLDataBlock>(
          GLDataBlockOptions{.dtype = tavex::DType::F32, .layout = 3})),
      _color(std::make_shared<GLDataBlock>(
          GLDataBlockOptions{.dtype = tavex::DType::F16, .layout = 4})) {
    setGLOptions(options.glOptions);
    if (options.marker) {
        // marker_ is a raw view into the same object; marker_item_ below holds the shared
        // ownership that keeps that pointer valid.
        marker_ = dynamic_cast<PointMarker*>(options.marker.get());
        if (marker_ == nullptr)
            throw tavex::TypeError(options.marker->repr() +
                                   " cannot show the points of a line (not a PointMarker)");
        marker_item_ = options.marker;
    }
}

std::shared_ptr<GLLinePlotItem> GLLinePlotItem::create(GLLinePlotItemOptions options) {
    auto item = adopt(std::shared_ptr<GLLinePlotItem>(new GLLinePlotItem(options)));
    // The marker is attached as a child before setData, so it is already in the scene when it
    // first receives the initial positions.
    if (item->marker_item_) item->addChildItem(item->marker_item_);
    item->setData(options.pos, options.color);
    return item;
}

void GLLinePlotItem::setData(const std::optional<tavex::NdArray>& pos,
                             const std::optional<tavex::NdArray>& color) {
    // Both blocks and the marker change under one lock, so a commit never uploads the positions of
    // one call with the colours of another.
    const std::lock_guard<std::mutex> hold(lock_);
    _verts->set_data(pos);
    _color->set_data(color);
    if (marker_ != nullptr && pos) marker_->setMarkerPositions(pos);
}

void GLLinePlotItem::addData(const std::optional<tavex::NdArray>& pos,
                             const std::optional<tavex::NdArray>& color) {
    const std::lock_guard<std::mutex> hold(lock_);
    _verts->add_data(pos);
    _color->add_data(make_color(color));
    // Positions appended without colours still reach the marker; colours alone do not.
    if (marker_ != nullptr && pos) marker_->addMarkerPositions(pos);
}

void GLLinePlotItem::initializeGL() {
    shader_ =
        std::make_unique<Shader>(item_gl::colour_vertex_shader, item_gl::unlit_fragment_shader);
    vao_ = std::make_unique<VAO>();
    // The vertex array stays bound for the rest of this method, so the attribute pointers set
    // below are recorded in it.
    const VAO::Scope bound = vao_->scope();
    // The lock is held while the VBO is built over the two shared blocks, so no setData or addData
    // runs meanwhile.
    const std::lock_guard<std::mutex> hold(lock_);
    vbo_ = std::make_unique<VBO>(std::vector<std::shared_ptr<GLDataBlock>>{_verts, _color},
                                 VBOOptions{.expandable = true, .usage = GL_DYNAMIC_DRAW});
    vbo_->setAttrPointer({0, 1}, AttrIds{0, 1});
}

void GLLinePlotItem::updateGL() { commitRows(); }

std::pair<int64_t, int64_t> GLLinePlotItem::commitRows() {
    const std::lock_guard<std::mutex> hold(lock_);
    vbo_->commit();
    // What the GL buffers now hold, read before another thread can replace the streams.
    return {_verts->commited_count(), _color->commited_count()};
}

void GLLinePlotItem::paint(Camera& camera) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        // The lock is released before any GL call, because commitRows below takes it again and
        // std::mutex is not recursive.
        if (_verts->used_size() == 0) return;
    }
    if (!shader_ || !vao_ || !vbo_)
        throw tavex::RuntimeError(repr() + " has no GL objects (its initialisation failed)");
    // The counts come from the commit itself, not from a later read of the blocks, so an addData
    // between commit and draw cannot raise the count past what the buffer holds.
    const auto [points, colours] = commitRows();
    setupGLState();
    glLineWidth(static_cast<GLfloat>(line_width_));
    if (line_stipple_) {
        glEnable(GL_LINE_STIPPLE);
        // Factor 1: each bit of the 16-bit pattern covers one pixel along the line.
        glLineStipple(1, *line_stipple_);
    }
    try {
        shader_->with([&](Shader& shader) {
            const VAO::Scope bound = vao_->scope();
            shader.set_uniform("view", camera.get_view_matrix(), "mat4");
            shader.set_uniform("proj", camera.get_proj_matrix(), "mat4");
            shader.set_uniform("model", model_matrix(), "mat4");
            // One colour row is a constant attribute already; none draws white; fewer rows than
            // points draw only the coloured points.
            int64_t count = points;
            // Example: 10 committed points with 4 colour rows give count 4; 10 points with 1 row
            // keep count 10.
            if (colours == 0) {
                // With the array disabled, attribute 1 takes the generic value set by
                // glVertexAttrib4f for every vertex.
                glDisableVertexAttribArray(1);
                glVertexAttrib4f(1, 1.0f, 1.0f, 1.0f, 1.0f);
            } else if (colours != 1) {
                count = std::min(count, colours);
            }
            glDrawArrays(GL_LINE_STRIP, 0, static_cast<GLsizei>(count));
        });
    } catch (...) {
        // The stipple is switched off on the failure path too, so a throwing draw does not leave
        // it enabled for the next item.
        if (line_stipple_) glDisable(GL_LINE_STIPPLE);
        throw;
    }
    if (line_stipple_) glDisable(GL_LINE_STIPPLE);
}

void GLLinePlotItem::delete_() {
    if (shader_) shader_->delete_();
    // deleteVertexObjects takes raw pointers, so it runs while the unique_ptrs still own the
    // objects; the base delete_ runs last.
    deleteVertexObjects(vao_.get(), {vbo_.get()});
    shader_.reset();
    vbo_.reset();
    vao_.reset();
    GLGraphicsItem::delete_();
}

}  // namespace rova
