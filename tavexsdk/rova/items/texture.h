// Textures: Texture2D (from an image file, an array, or empty storage of a given size and format)
// and Texture1D (a lookup table), with a process-wide cycle of texture units 0..31.
//
// Both are lazy: construction and setTexture() make no GL call and may run with no context
// current; the GL texture is created at the first bind and a new image uploaded at the next
// bindTexUnit(). A drawable calls bindTexUnit() at each paint and passes the returned unit to a
// "sampler2D"/"sampler1D" uniform. Images are arrays of uint8, float16 or float32: rows x columns
// (one channel) or rows x columns x channels (1 to 4, read as red, green, blue, alpha); the first
// row becomes texture row 0 (t = 0). Destruction frees nothing: the owner calls delete_() with the
// context current.
//
// GL enumerations are plain integers here; the defaults are the GL values named in the comments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "utils/value/ndarray.h"

namespace rova {

// Hands out texture units 0, 1, ..., 31, 0, ... for every texture of the process, in turn (a unit
// is never reserved). Safe from any thread.
class TextureUnitPool {
public:
    static int gen_num();
};

// The image mirrored left to right (flip_x), upside down (flip_y) or both (a half turn), as a new
// array; without a flag the same array.
tavex::NdArray flip_image(const tavex::NdArray& img, bool flip_x = false, bool flip_y = false);

struct Texture2DOptions {
    std::optional<std::string> tex_type = "tex_diffuse";  // the role in a material
    uint32_t mag_filter = 0x2601;                         // GL_LINEAR
    uint32_t min_filter = 0x2703;                         // GL_LINEAR_MIPMAP_LINEAR
    uint32_t wrap_s = 0x2901;                             // GL_REPEAT
    uint32_t wrap_t = 0x2901;                             // GL_REPEAT
    bool flip_y = false;
    bool flip_x = false;
    // Size and formats of a texture made without a source (a source's own replace them).
    std::optional<int> width{};
    std::optional<int> height{};
    std::optional<uint32_t> internal_format{};
    std::optional<uint32_t> format{};
    std::optional<uint32_t> data_type{};
};

// An image file path or an array; std::monostate for none.
using TextureSource = std::variant<std::monostate, std::string, tavex::NdArray>;

// What Texture2D and Texture1D share: the lazily made GL texture, the stored image and its size
// and formats. Not used on its own.
class TextureBase {
public:
    TextureBase(const TextureBase&) = delete;
    TextureBase& operator=(const TextureBase&) = delete;

    // Creates the GL texture on first use (with its wrap and filter parameters), else binds it to
    // the texture's target on the active unit. Never uploads.
    void bind();
    // Specifies the whole level-0 storage from img() or, without one, storage only; the texture
    // must be bound on the active unit. GL_UNPACK_ALIGNMENT is set to 1 for rows whose byte count
    // is not a multiple of 4, else to 4, and left so.
    void uploadTexture();
    // Deletes the GL texture (a later bind makes a new one); nothing when there is none.
    void delete_();

    const std::optional<tavex::NdArray>& img() const { return img_; }
    std::optional<uint32_t> id() const { return id_; }
    bool pending() const { return pending_; }
    uint32_t mag_filter() const { return mag_filter_; }
    uint32_t min_filter() const { return min_filter_; }
    uint32_t wrap_s() const { return wrap_s_; }
    // Fixed at construction: min_filter was GL_LINEAR_MIPMAP_LINEAR.
    bool generate_mipmaps() const { return generate_mipmaps_; }
    std::optional<int> width() const { return width_; }
    std::optional<uint32_t> internal_format() const { return internal_format_; }
    std::optional<uint32_t> format() const { return format_; }
    std::optional<uint32_t> data_type() const { return data_type_; }

protected:
    struct Setup {
        uint32_t target;
        uint32_t mag_filter, min_filter, wrap_s;
        std::optional<uint32_t> wrap_t;  // 2-D only
        std::optional<int> width, height;
        std::optional<uint32_t> internal_format, format, data_type;
    };
    explicit TextureBase(const Setup& setup);
    ~TextureBase() = default;

    // Derives channels, size and formats from the image (channels along `channel_axis`, 1 when
    // the image has no such axis), then stores it pending. Nothing changes when any lookup fails.
    void storeImage(tavex::NdArray img, int channel_axis);
    // Takes the next unit, makes it active, binds, and uploads a pending image (with mipmaps when
    // generate_mipmaps). Returns the unit.
    int bindOnNextUnit();
    // Drops the image and allocates empty storage of the stored size.
    void reallocate();
    // Level 0 read back with tight rows, sized from GL's own level size (height x width x
    // channels; height 1 for 1-D).
    tavex::NdArray readLevel0();

    uint32_t target_;
    std::optional<uint32_t> id_{};
    bool pending_ = false;
    std::optional<tavex::NdArray> img_{};
    uint32_t mag_filter_, min_filter_, wrap_s_;
    std::optional<uint32_t> wrap_t_{};
    bool generate_mipmaps_;
    std::optional<int> width_{}, height_{};
    std::optional<uint32_t> internal_format_{}, format_{}, data_type_{};
};

class Texture2D : public TextureBase {
public:
    // Channel count to pixel format: GL_RED, GL_RG, GL_RGB, GL_RGBA. KeyError otherwise.
    static uint32_t Format(int channels);
    // (channels, element type) to internal format: GL_R8 .. GL_RGBA8, GL_R32F .., GL_R16F ..
    // KeyError naming the pair for anything else.
    static uint32_t InternalFormat(int channels, tavex::DType dtype);
    // uint8 GL_UNSIGNED_BYTE, float16 GL_HALF_FLOAT, float32 GL_FLOAT. KeyError otherwise.
    static uint32_t DataType(tavex::DType dtype);

    explicit Texture2D(const TextureSource& source = {}, Texture2DOptions options = {});

    // Stores a new image (after the flips), derives size and formats from it and marks it pending;
    // none changes nothing. A path is decoded into 1, 3 or 4 channels of uint8 in red-first order
    // (16-bit files scaled to 8 bits). An image without formats (more than four channels, another
    // element type, not 2-D or 3-D) is refused and leaves the texture as it was.
    void setTexture(const TextureSource& img);
    // Takes the next unit, binds there, uploads a pending image (and makes mipmaps when
    // generate_mipmaps), and makes the previously active unit active again (also on error).
    int bindTexUnit();
    // Binds, drops the image and allocates empty storage of the new size with the current formats.
    void resize(int width, int height);
    // Level 0 read back as height x width x channels in the texture's element type, the first row
    // of the result being the texture's top row. Rows are tight and the buffer is sized from GL's
    // own level size, so no read-back writes past it.
    tavex::NdArray getTexture();

    const std::optional<std::string>& type() const { return type_; }
    const std::string& path() const { return path_; }
    bool flip_x() const { return flip_x_; }
    bool flip_y() const { return flip_y_; }
    uint32_t wrap_t() const { return *wrap_t_; }
    std::optional<int> height() const { return height_; }

private:
    bool flip_y_, flip_x_;
    std::optional<std::string> type_{};
    std::string path_;
};

struct Texture1DOptions {
    uint32_t mag_filter = 0x2601;  // GL_LINEAR
    uint32_t min_filter = 0x2601;  // GL_LINEAR
    uint32_t wrap_s = 0x2901;      // GL_REPEAT
    bool flip = false;             // reverse the texel order of every image
    std::optional<int> width{};
    std::optional<uint32_t> internal_format{};
    std::optional<uint32_t> format{};
    std::optional<uint32_t> data_type{};
};

// A table of texels on GL_TEXTURE_1D: an array of width texels (one axis, one channel) or width x
// channels (channels 1 to 4). Same life as Texture2D, with these differences: bindTexUnit()
// leaves the chosen unit active, and getTexture() returns width x channels in stored order.
class Texture1D : public TextureBase {
public:
    explicit Texture1D(const std::optional<tavex::NdArray>& source = std::nullopt,
                       Texture1DOptions options = {});

    // Stores a new table (reversed when flip) and marks it pending; none changes nothing; a table
    // without formats is refused and leaves the texture as it was.
    void setTexture(const std::optional<tavex::NdArray>& img);
    int bindTexUnit();
    void resize(int width);
    tavex::NdArray getTexture();

    bool flip() const { return flip_; }

private:
    bool flip_;
};

}  // namespace rova
