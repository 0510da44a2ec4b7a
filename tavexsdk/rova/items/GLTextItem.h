// GLTextItem: one line of text rasterised on the CPU (FreeType) into an RGBA picture and drawn on
// one quad, in one of three modes fixed at construction:
//   "adaptive"  anchored at a scene point, facing the camera, at its raster size in pixels;
//   "world"     in the item's x-y plane, 40 raster pixels to one unit;
//   "viewport"  at a point given in fractions of the viewport (0, 0 lower left), raster size.
// The adaptive and viewport modes ask the host view's size (ViewMetrics). Depth value 100: drawn
// after ordinary items, blended over them.
//
//   auto title = rova::GLTextItem::create({.text = "Force", .fontsize = 60});
//
// Fonts: a path, or the bare file name of a font installed in the system font folders. The
// default is the package font (a copy of DejaVu Sans). A font once set stays until another is
// given.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "rova/GLGraphicsItem.h"
#include "rova/transform3d.h"
#include "utils/value/ndarray.h"

namespace rova {

class GLDataBlock;
class Shader;
class Texture2D;
class VAO;
class VBO;

// The package's default font file.
std::string default_package_font();
// The platform font used when no font was ever given: "Deng.ttf" on "windows",
// "/usr/share/fonts/truetype/noto/NotoMono-Regular.ttf" on "linux", none elsewhere.
std::optional<std::string> default_text_font(std::string_view platform);

// One line of text as a (height, width, 4) uint8 picture, first row at the top: the drawing
// origin is the left end of the font's ascender line, and the picture reaches from it to the
// right and bottom of the text's bounding box. Glyph coverage becomes the alpha of `color`.
struct TextRaster {
    tavex::NdArray image;
    int width = 0, height = 0;
};
TextRaster rasterize_text(const std::string& font, int fontsize, const std::string& text,
                          std::array<uint8_t, 4> color);

struct GLTextItemOptions {
    std::optional<std::string> text{};
    Vec3d pos{0.0, 0.0, -10.0};
    std::optional<std::string> font = default_package_font();
    std::optional<tavex::NdArray> color =
        tavex::NdArray::from_vector<float>({4}, {255, 255, 255, 255});
    int fontsize = 40;
    std::string mode = "world";  // "adaptive", "world" or "viewport"
    GLOptionsArg glOptions = std::string("translucent");
    std::shared_ptr<GLGraphicsItem> parentItem{};
};

class GLTextItem : public GLGraphicsItem {
public:
    // An unknown mode is a ValueError.
    static std::shared_ptr<GLTextItem> create(GLTextItemOptions options = {});
    ~GLTextItem() override;

    // Changes what is given; text, font, colour or size (with a text set) rasterise the picture
    // again, a new anchor alone does not. A failed rasterisation keeps the previous picture.
    void setData(const std::optional<std::string>& text = std::nullopt,
                 const std::optional<std::string>& font = std::nullopt,
                 const std::optional<tavex::NdArray>& color = std::nullopt,
                 std::optional<int> fontsize = std::nullopt,
                 const std::optional<Vec3d>& pos = std::nullopt);

    const std::optional<std::string>& text() const { return _text; }
    const std::optional<std::string>& font() const { return _font; }
    const std::array<uint8_t, 4>& color() const { return _color; }
    std::array<int, 2> pixel_wh() const { return _pixel_wh; }
    int mode() const { return _mode; }
    // The current picture (none before the first text).
    const std::optional<tavex::NdArray>& image() const;
    // Rasterisations so far.
    int rasterisations() const { return rasterisations_; }
    // The quad's six rows (x, y, z, u, v).
    const tavex::NdArray& vertices() const { return _vert; }

    void initializeGL() override;
    // Sizes the quad for the mode, uploads it when its size changed and returns the anchor.
    Vec3d updateGL(const Matrix4x4& model_matrix);
    void paint(Camera& camera) override;
    void delete_() override;

protected:
    GLTextItem(const GLTextItemOptions& options, int mode);

private:
    std::optional<std::string> _text, _font;
    int _fontsize = 40;
    std::array<uint8_t, 4> _color{255, 255, 255, 255};
    Vec3d _pos;
    int _mode;
    tavex::NdArray _vert;
    std::shared_ptr<GLDataBlock> _vert_block;
    std::array<int, 2> _pixel_wh{0, 0};
    double _text_w = 0, _text_h = 0;
    std::shared_ptr<Texture2D> _texture;
    std::unique_ptr<Shader> shader;
    std::unique_ptr<VAO> vao;
    std::unique_ptr<VBO> vbo;
    int rasterisations_ = 0;
};

}  // namespace rova
