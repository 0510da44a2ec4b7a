// GLLinePlotItem: one poly-line in the scene (a single line strip), one colour for the whole line
// or one per point, a line width, an optional 16-bit stipple pattern, and optional point markers
// drawn by a child item. Points may be replaced or appended from any thread while the view's
// thread draws; a mutex keeps the two apart.
//
//   auto line = rova::GLLinePlotItem::create({.pos = points, .lineWidth = 2});
//   line->addData(next_point);                 // e.g. from a sensor callback thread
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rova/GLGraphicsItem.h"
#include "utils/value/ndarray.h"

namespace rova {

class GLDataBlock;
class Shader;
class VAO;
class VBO;

// What a marker item of a line offers: it receives the positions of every setData and addData of
// the line (inside the line's lock, so its own lock comes second). The instanced mesh item
// implements it.
class PointMarker {
public:
    virtual ~PointMarker() = default;
    virtual void setMarkerPositions(const std::optional<tavex::NdArray>& pos) = 0;
    virtual void addMarkerPositions(const std::optional<tavex::NdArray>& pos) = 0;
};

struct GLLinePlotItemOptions {
    std::optional<tavex::NdArray> pos{};  // rows (x, y, z); a flat array of 3N numbers is N points
    double lineWidth = 1;
    // RGBA rows in 0..1, stored as given: one row colours the whole line.
    std::optional<tavex::NdArray> color =
        tavex::NdArray::from_vector<float>({4}, {1.0f, 1.0f, 1.0f, 1.0f});
    std::shared_ptr<GLGraphicsItem> marker{};  // must be a PointMarker; becomes a child
    std::optional<uint16_t> lineStipple{};     // absent: a solid line
    GLOptionsArg glOptions = std::string("translucent");
    std::shared_ptr<GLGraphicsItem> parentItem{};
};

class GLLinePlotItem : public GLGraphicsItem {
public:
    // A marker that is not a PointMarker is a TypeError.
    static std::shared_ptr<GLLinePlotItem> create(GLLinePlotItemOptions options = {});

    // Replaces the points and/or the colours (an absent argument keeps its part, an empty array
    // clears it); the marker gets the same points. Colours are stored unconverted.
    void setData(const std::optional<tavex::NdArray>& pos = std::nullopt,
                 const std::optional<tavex::NdArray>& color = std::nullopt);
    // Appends points and/or colours; colours go through make_color first (0..255 scaled, alpha 1
    // added).
    void addData(const std::optional<tavex::NdArray>& pos = std::nullopt,
                 const std::optional<tavex::NdArray>& color = std::nullopt);

    void initializeGL() override;
    // Uploads the pending rows of both streams (under the lock).
    void updateGL();
    // Draws every uploaded point as one GL_LINE_STRIP with the line width (not restored) and the
    // stipple (switched off afterwards); nothing at all without points. The colour stream feeds
    // the strip only as far as it holds rows: one row colours every point, no row draws white,
    // and with fewer rows than points only the coloured points are drawn.
    void paint(Camera& camera) override;
    void delete_() override;

    double lineWidth() const { return line_width_; }
    std::optional<uint16_t> lineStipple() const { return line_stipple_; }
    // The streams, for reading (row counts, contents) in the thread that changes them; change
    // them through setData/addData.
    const GLDataBlock& verts() const { return *_verts; }
    const GLDataBlock& colors() const { return *_color; }

protected:
    explicit GLLinePlotItem(const GLLinePlotItemOptions& options);

private:
    // Uploads pending rows and returns the point and colour rows the GL buffers hold.
    std::pair<int64_t, int64_t> commitRows();

    double line_width_;
    std::optional<uint16_t> line_stipple_;
    std::shared_ptr<GLDataBlock> _verts, _color;
    mutable std::mutex lock_;
    std::shared_ptr<GLGraphicsItem> marker_item_;
    PointMarker* marker_ = nullptr;
    std::unique_ptr<Shader> shader_;
    std::unique_ptr<VAO> vao_;
    std::unique_ptr<VBO> vbo_;
};

}  // namespace rova
