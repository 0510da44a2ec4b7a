/*
 * Rasterises one line of text with FreeType into an RGBA picture and draws it on one textured
 * quad. setData stores text, font, colour and size, and calls rasterize_text when any of them
 * changed while a text is set; the picture goes into the texture and its pixel size into
 * _pixel_wh. At paint, updateGL turns that pixel size into a quad width and height for the mode
 * and rewrites the quad's positions only when the size changed. It returns the anchor the vertex
 * shader adds those positions to. initializeGL must have built the shader, VAO and VBO before
 * paint.
 */
#include <epoxy/gl.h>

#include "rova/items/GLTextItem.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "rova/items/Buffer.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/itemGL.h"
#include "rova/items/shader.h"
#include "rova/items/texture.h"
#include "rova/items/viewMetrics.h"
#include "utils/errors.h"
#include "utils/outsideFiles.h"
#include "utils/paths.h"
#include "utils/value/utf8.h"

namespace fs = std::filesystem;

namespace rova {

namespace {

// Mode numbers follow the order of the list in create: 0 adaptive, 1 world, 2 viewport. Viewport
// puts offsets straight into clip space. Adaptive adds them in view space after transforming the
// anchor, so the quad always faces the camera. World adds them in model space.
const char* const vertex_shader = R"(
#version 330 core
uniform mat4 model;
uniform mat4 view;
uniform mat4 proj;
uniform int mode;
uniform vec3 text_pos;
layout (location = 0) in vec3 iPos;
layout (location = 1) in vec2 iTexCoord;
out vec2 TexCoord;
void main() {
    if (mode == 2) {
        gl_Position = vec4(text_pos + iPos, 1.0);
    } else if (mode == 0) {
        vec4 t = view * model * vec4(text_pos, 1.0);
        gl_Position = proj * vec4(t.xyz + iPos, 1.0);
    } else {
        gl_Position = proj * view * model * vec4(text_pos + iPos, 1.0);
    }
    TexCoord = iTexCoord;
}
)";

const char* const fragment_shader = R"(
#version 330 core
in vec2 TexCoord;
uniform sampler2D texture1;
out vec4 FragColor;
void main() {
    FragColor = texture(texture1, TexCoord);
}
)";

// The system font folders a bare font name is looked up in.
std::vector<fs::path> systemFontFolders() {
    std::vector<fs::path> folders = {"/usr/share/fonts", "/usr/local/share/fonts"};
    // The per-user folder is added only when HOME is set and non-empty.
    if (const char* home = std::getenv("HOME"); home && *home)
        folders.push_back(fs::path(home) / ".local" / "share" / "fonts");
    return folders;
}

fs::path resolveFont(const std::string& font) {
    // Any name with a slash or backslash is taken as a path and is not searched for.
    if (font.find('/') != std::string::npos || font.find('\\') != std::string::npos)
        return fs::path(font);  // a path: the caller's own choice
    if (!tavex::is_plain_file_name(font))
        throw tavex::ValueError(fmt::format("'{}' is not a font file name", font));
    std::error_code ec;
    // Folders are walked recursively in order, and the first regular file whose name matches
    // exactly wins; an error while walking ends that folder's search.
    for (const fs::path& folder : systemFontFolders()) {
        if (!fs::is_directory(folder, ec)) continue;
        for (auto it = fs::recursive_directory_iterator(
                 folder, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename() == font && it->is_regular_file(ec)) return it->path();
    }
    throw tavex::OSError(fmt::format("cannot open resource: no system font '{}'", font));
}

// One FreeType library and face, released on every path out; the face reads `file`.
struct Face {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    // The font bytes FreeType reads from. The destructor body frees the face before members are
    // destroyed, so this buffer outlives the face.
    std::string file;
    ~Face() {
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }
};

}  // namespace

std::string default_package_font() {
    // The package's font, under the resources folder.
    return (tavex::rova_resources_dir() / "fonts" / "DejaVuSans.ttf").string();
}

std::optional<std::string> default_text_font(std::string_view platform) {
    if (platform == "windows") return std::string("Deng.ttf");
    if (platform == "linux")
        return std::string("/usr/share/fonts/truetype/noto/NotoMono-Regular.ttf");
    return std::nullopt;
}

TextRaster rasterize_text(const std::string& font, int fontsize, const std::string& text,
                          std::array<uint8_t, 4> color) {
    if (fontsize <= 0) throw tavex::ValueError("a font size is a positive number of pixels");
    const fs::path path = resolveFont(font);
    Face f;
    if (FT_Init_FreeType(&f.library) != 0) throw tavex::RuntimeError("FreeType did not start");
    f.file = tavex::read_regular_file(path);  // never a FIFO or device FreeType would wait on
    if (FT_New_Memory_Face(f.library, reinterpret_cast<const FT_Byte*>(f.file.data()),
                           static_cast<FT_Long>(f.file.size()), 0, &f.face) != 0)
        throw tavex::OSError(fmt::format("cannot open resource '{}'", path.string()));
    // Selects the Unicode charmap, so the decoded code points name glyphs directly.
    FT_Select_Charmap(f.face, FT_ENCODING_UNICODE);
    if (FT_Set_Pixel_Sizes(f.face, 0, static_cast<FT_UInt>(fontsize)) != 0)
        throw tavex::OSError("the font has no size " + std::to_string(fontsize));
    // FreeType metrics are 26.6 fixed point; shifting by 6 gives whole pixels, e.g. 1920 becomes
    // 30.
    const long ascender = f.face->size->metrics.ascender >> 6;

    // left and top place the glyph bitmap in the picture; coverage keeps width bytes per row,
    // leaving out any padding the pitch adds.
    struct Glyph {
        long left, top;
        int width, rows, pitch;
        std::vector<uint8_t> coverage;
    };
    std::vector<Glyph> glyphs;
    long pen = 0, right = 0, bottom = 0;
    for (char32_t cp : tavex::utf8::decode(text)) {
        // A character that fails to load is dropped without moving the pen.
        if (FT_Load_Char(f.face, cp, FT_LOAD_RENDER) != 0) continue;
        const FT_GlyphSlot g = f.face->glyph;
        // The top row is counted down from the ascender line: with an ascender of 30 and
        // bitmap_top 22 the glyph starts at row 8.
        Glyph glyph{pen + g->bitmap_left, ascender - g->bitmap_top, int(g->bitmap.width),
                    int(g->bitmap.rows),  g->bitmap.pitch,          {}};
        for (int r = 0; r < glyph.rows; ++r)
            glyph.coverage.insert(glyph.coverage.end(), g->bitmap.buffer + r * glyph.pitch,
                                  g->bitmap.buffer + r * glyph.pitch + glyph.width);
        // Only glyphs with a bitmap widen the picture, so trailing spaces move the pen but add no
        // width.
        right = std::max(right, pen + (glyph.width > 0 ? g->bitmap_left + glyph.width : 0));
        bottom = std::max(bottom, glyph.rows > 0 ? glyph.top + glyph.rows : 0L);
        pen += g->advance.x >> 6;
        glyphs.push_back(std::move(glyph));
    }
    TextRaster out;
    // Negative extents clamp to zero; text with no visible glyph gives a 0 x 0 picture.
    out.width = static_cast<int>(std::max(right, 0L));
    out.height = static_cast<int>(std::max(bottom, 0L));
    out.image = tavex::NdArray(tavex::DType::U8, {out.height, out.width, 4});
    uint8_t* px = out.image.ptr<uint8_t>();
    for (const Glyph& g : glyphs)
        for (int r = 0; r < g.rows; ++r)
            for (int c = 0; c < g.width; ++c) {
                const long x = g.left + c, y = g.top + r;
                const uint8_t m = g.coverage[static_cast<std::size_t>(r * g.width + c)];
                // Pixels that fall outside the picture, such as a first glyph with a negative
                // bitmap_left, are clipped.
                if (x < 0 || y < 0 || x >= out.width || y >= out.height || m == 0) continue;
                uint8_t* p = px + (y * out.width + x) * 4;
                // Coverage scales the colour's alpha: alpha 200 at coverage 128 gives 200 * 128 /
                // 255 = 100.
                const auto alpha = static_cast<uint8_t>(color[3] * m / 255);
                if (alpha < p[3]) continue;  // overlapping glyphs keep the stronger coverage
                p[0] = color[0];
                p[1] = color[1];
                p[2] = color[2];
                p[3] = alpha;
            }
    return out;
}

GLTextItem::GLTextItem(const GLTextItemOptions& o, int mode)
    : GLGraphicsItem(o.parentItem),
      _pos(o.pos),
      _mode(mode),
      _vert(item_gl::quadRows()),
      _vert_block(std::make_shared<GLDataBlock>(
          GLDataBlockOptions{.dtype = tavex::DType::F32, .layout = {3, 2}, .data = _vert})),
      _texture(std::make_shared<Texture2D>(
          TextureSource{},
          Texture2DOptions{
              .wrap_s = GL_CLAMP_TO_EDGE, .wrap_t = GL_CLAMP_TO_EDGE, .flip_y = true})) {
    setGLOptions(o.glOptions);
    // Depth value 100 orders the text after ordinary items.
    setDepthValue(100);
}

GLTextItem::~GLTextItem() = default;

std::shared_ptr<GLTextItem> GLTextItem::create(GLTextItemOptions options) {
    // The mode's index in this list becomes the integer mode used by updateGL and the shader.
    static const std::vector<std::string> modes = {"adaptive", "world", "viewport"};
    const auto it = std::find(modes.begin(), modes.end(), options.mode);
    if (it == modes.end())
        throw tavex::ValueError(
            fmt::format("mode must be adaptive, world or viewport, not '{}'", options.mode));
    auto item = adopt(
        std::shared_ptr<GLTextItem>(new GLTextItem(options, static_cast<int>(it - modes.begin()))));
#ifdef _WIN32
    const std::optional<std::string> platform_font = default_text_font("windows");
#elif defined(__linux__)
    const std::optional<std::string> platform_font = default_text_font("linux");
#else
    const std::optional<std::string> platform_font = std::nullopt;
#endif
    // Without a font of the caller's the platform's serves.
    item->_font = options.font ? options.font : platform_font;
    // The font is passed as absent so that _font, already chosen above, is not overwritten.
    item->setData(options.text, std::nullopt, options.color, options.fontsize, options.pos);
    return item;
}

const std::optional<tavex::NdArray>& GLTextItem::image() const { return _texture->img(); }

void GLTextItem::setData(const std::optional<std::string>& text,
                         const std::optional<std::string>& font,
                         const std::optional<tavex::NdArray>& color, std::optional<int> fontsize,
                         const std::optional<Vec3d>& pos) {
    bool changed = false;
    if (text) {
        _text = text;
        changed = true;
    }
    if (color) {
        // make_color's row is read as doubles and must hold four components.
        const std::optional<tavex::NdArray> rgba = make_color(color);
        if (!rgba) throw tavex::ValueError("a text colour needs three or four numbers");
        const tavex::NdArray row = rgba->astype(tavex::DType::F64);
        if (row.shape().back() < 4)
            throw tavex::ValueError("a text colour needs three or four numbers");
        for (int k = 0; k < 4; ++k) {
            // Truncated toward zero; components beyond 0..1 saturate.
            const double v = std::trunc(row.ptr<double>()[k] * 255.0);
            _color[static_cast<std::size_t>(k)] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
        changed = true;
    }
    if (font) {
        _font = font;
        changed = true;
    }
    if (fontsize) {
        _fontsize = *fontsize;
        changed = true;
    }
    // A new anchor alone does not count as a change, so no new picture is made.
    if (pos) _pos = *pos;
    // Without a text nothing is rasterised, whatever else changed.
    if (!changed || !_text) return;
    if (!_font) throw tavex::ValueError("no font to draw the text with");
    TextRaster raster = rasterize_text(*_font, _fontsize, *_text, _color);
    ++rasterisations_;
    _pixel_wh = {raster.width, raster.height};
    // A zero-size raster keeps the old texture, but _pixel_wh becomes zero, which makes the quad
    // zero-sized.
    if (raster.width > 0 && raster.height > 0) _texture->setTexture(raster.image);
}

void GLTextItem::initializeGL() {
    shader = std::make_unique<Shader>(vertex_shader, fragment_shader);
    vao = std::make_unique<VAO>();
    const VAO::Scope bound = vao->scope();
    vbo = std::make_unique<VBO>(std::vector<std::shared_ptr<GLDataBlock>>{_vert_block});
    // One block feeding attributes 0 and 1, matching iPos and iTexCoord.
    vbo->setAttrPointer({0}, AttrIds{IntOrList{0, 1}});
}

Vec3d GLTextItem::updateGL(const Matrix4x4& model_matrix) {
    const double px = _pixel_wh[0], py = _pixel_wh[1];
    double w = 0, h = 0;
    Vec3d anchor = _pos;
    if (_mode == 0) {
        // pixelSize gives the world size of one pixel at the anchor after the model transform; the
        // quad is the raster's pixels times it.
        const double s = viewMetrics(view()).pixelSize(model_matrix * _pos);
        w = px * s;
        h = py * s;
    } else if (_mode == 1) {
        // 40 raster pixels to a unit: a 200 x 50 picture becomes 5 x 1.25.
        w = px / 40.0;
        h = py / 40.0;
    } else {
        const ViewMetrics& metrics = viewMetrics(view());
        const int dw = metrics.deviceWidth(), dh = metrics.deviceHeight();
        if (dw <= 0 || dh <= 0) throw tavex::ZeroDivisionError("the view has no size");
        // Clip space spans 2 across the device, so 200 pixels on an 800-wide view become 0.5. The
        // anchor maps fractions 0..1 to -1..1, so (0.5, 0.5) is the centre.
        w = 2.0 * px / dw;
        h = 2.0 * py / dh;
        anchor = {2 * _pos[0] - 1, 2 * _pos[1] - 1, 0.0};
    }
    // Exact comparison, so the quad is rebuilt and uploaded only when its size actually changed.
    if (w != _text_w || h != _text_h) {
        _text_w = w;
        _text_h = h;
        // A fresh copy is edited and then handed to the block as new data.
        tavex::NdArray vert = _vert.clone();
        const float fw = static_cast<float>(w), fh = static_cast<float>(h);
        // Two triangles with the lower left corner at the anchor; the u, v columns from quadRows
        // are kept.
        const float xy[6][2] = {{0, 0}, {fw, 0}, {fw, fh}, {fw, fh}, {0, fh}, {0, 0}};
        for (int r = 0; r < 6; ++r) {
            // Each row is five floats: x, y, z, u, v.
            vert.ptr<float>()[r * 5] = xy[r][0];
            vert.ptr<float>()[r * 5 + 1] = xy[r][1];
            vert.ptr<float>()[r * 5 + 2] = 0.0f;
        }
        _vert = vert;
        _vert_block->set_data(_vert);
    }
    // Committed on every paint, whether or not the quad changed.
    vbo->commit();
    return anchor;
}

void GLTextItem::paint(Camera& camera) {
    // No text or no picture yet: nothing is drawn and the GL objects are not checked.
    if (!_text || !_texture->img()) return;
    item_gl::requireObjects(*this, shader && vao && vbo);
    const Matrix4x4 m = model_matrix();
    const Vec3d anchor = updateGL(m);
    setupGLState();
    shader->set_uniform("proj", camera.get_proj_matrix(), "mat4");
    shader->set_uniform("view", camera.get_view_matrix(), "mat4");
    shader->set_uniform("model", m, "mat4");
    shader->set_uniform("mode", _mode, "int");
    shader->set_uniform("text_pos", anchor, "vec3");
    item_gl::drawTexturedQuad(*shader, *vao, *_texture);
}

void GLTextItem::delete_() {
    item_gl::deleteTexturedQuad(shader, vao, vbo, *_texture);
    GLGraphicsItem::delete_();
}

}  // namespace rova
