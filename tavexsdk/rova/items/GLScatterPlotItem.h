// GLScatterPlotItem ("Draws points at a list of 3D positions."): round GL points, one colour each
// or one for all, one size for all: 10 x size pixels, or with auto_size 100 x size / clip-space z
// (shrinking with distance under a perspective camera).
//
//   auto cloud = rova::GLScatterPlotItem::create({.pos = xyz, .size = 0.5});
//
// Positions are kept in half precision (about three significant digits). Changes are meant for the
// thread that paints the view. A paint draws at most as many points as there are colours when
// more than one colour row is held.
#pragma once

#include <memory>
#include <optional>

#include "rova/GLGraphicsItem.h"
#include "utils/value/ndarray.h"

namespace rova {

class GLDataBlock;
class Shader;
class VAO;
class VBO;

struct GLScatterPlotItemOptions {
    std::optional<tavex::NdArray> pos{};  // rows (x, y, z)
    std::optional<double> size = 1.0;     // absent: 1
    std::optional<tavex::NdArray> color =
        tavex::NdArray::from_vector<float>({4}, {1.0f, 1.0f, 1.0f, 1.0f});
    GLOptionsArg glOptions = std::string("opaque");
    bool auto_size = false;
    std::shared_ptr<GLGraphicsItem> parentItem{};
};

class GLScatterPlotItem : public GLGraphicsItem {
public:
    static std::shared_ptr<GLScatterPlotItem> create(GLScatterPlotItemOptions options = {});
    ~GLScatterPlotItem() override;

    // An absent part stays; colours go through make_color. Everything is checked before anything
    // changes.
    void setData(const std::optional<tavex::NdArray>& pos = std::nullopt,
                 const std::optional<tavex::NdArray>& color = std::nullopt,
                 std::optional<double> size = std::nullopt);

    const GLDataBlock& positions() const { return *_pos; }
    const GLDataBlock& colors() const { return *_color; }
    float size() const { return _size; }
    bool auto_size() const { return _auto_size; }

    void initializeGL() override;
    void updateGL();
    // Leaves program point size and point smoothing enabled.
    void paint(Camera& camera) override;
    void delete_() override;

protected:
    explicit GLScatterPlotItem(const GLScatterPlotItemOptions& options);

private:
    std::shared_ptr<GLDataBlock> _pos, _color;
    float _size = 1.0f;
    bool _auto_size;
    std::unique_ptr<Shader> shader;
    std::unique_ptr<VAO> vao;
    std::unique_ptr<VBO> vbo;
};

}  // namespace rova
