// GLImageItem ("Display Image."): a 2-D image drawn upright on a rectangle given in fractions of
// the viewport, (0, 0) its lower-left corner. Neither the camera nor any item transform moves it.
// Channel 0 shows as red, 1 green, 2 blue; a fourth channel is ignored (the quad is opaque).
//
//   auto img = rova::GLImageItem::create({.img = picture, .left_bottom = {{0.5, 0}},
//                                         .width_height = {{0.5, 0.5}}});   // lower-right quarter
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "rova/GLGraphicsItem.h"
#include "utils/value/ndarray.h"

namespace rova {

class GLDataBlock;
class Shader;
class Texture2D;
class VAO;
class VBO;

using Pair = std::array<double, 2>;

struct GLImageItemOptions {
    std::optional<tavex::NdArray> img{};  // (h, w) or (h, w, channels)
    std::optional<Pair> left_bottom = Pair{0.0, 0.0};
    std::optional<Pair> width_height = Pair{1.0, 1.0};
    GLOptionsArg glOptions = std::string("opaque");
    std::shared_ptr<GLGraphicsItem> parentItem{};
};

class GLImageItem : public GLGraphicsItem {
public:
    static std::shared_ptr<GLImageItem> create(GLImageItemOptions options = {});
    ~GLImageItem() override;

    // An absent part stays. An image that is not uint8 and whose largest element exceeds 1 is
    // converted to uint8 (fractions dropped, values beyond 0..255 saturated); others are shown as
    // they are. The image and the quad reach the GPU at the next paint.
    void setData(const std::optional<tavex::NdArray>& img = std::nullopt,
                 const std::optional<Pair>& left_bottom = std::nullopt,
                 const std::optional<Pair>& width_height = std::nullopt);
    // The current image, none until one is set.
    const std::optional<tavex::NdArray>& img() const;
    // The quad's six rows (x, y, z, u, v), normalised device coordinates.
    const tavex::NdArray& vertices() const { return _vert; }

    void initializeGL() override;
    void updateGL();
    // Nothing before an image is set.
    void paint(Camera& camera) override;
    void delete_() override;

protected:
    explicit GLImageItem(const GLImageItemOptions& options);

private:
    std::shared_ptr<Texture2D> _texture;
    std::optional<Pair> _left_bottom, _width_height;
    tavex::NdArray _vert;
    std::shared_ptr<GLDataBlock> _vert_block;
    std::unique_ptr<Shader> shader;
    std::unique_ptr<VAO> vao;
    std::unique_ptr<VBO> vbo;
};

}  // namespace rova
