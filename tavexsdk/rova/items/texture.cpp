/*
 * Turns images into GL textures and reads them back, making each GL call only once a context is in
 * use. storeImage looks up every format through formatOf before it changes any field, so an image
 * GL cannot take leaves the texture as it was. bindOnNextUnit takes a unit from the process-wide
 * cycle, makes it active and binds; the first bind creates the texture and sets its parameters,
 * and an image marked pending is uploaded then, with mipmaps when required. readLevel0 sizes its
 * buffer from GL's own level size and reads with tight rows. Texture2D and Texture1D differ in
 * channel axis, flips, and whether the previous active unit comes back.
 */
#include <epoxy/gl.h>

#include "rova/items/texture.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "utils/errors.h"
#include "utils/functions.h"
#include "utils/media/imageFiles.h"

namespace rova {

namespace {

// What an image contributes to a texture: channels, size and the three GL formats, all looked up
// before anything is stored.
struct ImageFormat {
    // Height is 1 for a 1-D image; the three GL values come from the Texture2D lookups.
    int channels, width, height;
    uint32_t internal_format, format, data_type;
};

// Each check and lookup can throw, and the result is returned only once all have passed;
// storeImage depends on this.
ImageFormat formatOf(const tavex::NdArray& img, int channel_axis) {
    // Fewer than channel_axis axes: with axis 2, a one-axis array has no column extent.
    if (img.ndim() <= channel_axis - 1)
        throw tavex::IndexError(
            fmt::format("an image of {} axes has no extent {}", img.ndim(), channel_axis));
    if (img.ndim() > channel_axis + 1)
        throw tavex::ValueError(
            fmt::format("an image has at most {} axes, not {}", channel_axis + 1, img.ndim()));
    ImageFormat f{};
    // An image with exactly channel_axis axes has one channel: 480x640 gives 1 and 480x640x3 gives
    // 3.
    f.channels = img.ndim() == channel_axis
                     ? 1
                     : static_cast<int>(img.shape()[static_cast<std::size_t>(channel_axis)]);
    // These throw KeyError for channel counts outside 1..4 or element types other than uint8,
    // float16 and float32.
    f.internal_format = Texture2D::InternalFormat(f.channels, img.dtype());
    f.format = Texture2D::Format(f.channels);
    f.data_type = Texture2D::DataType(img.dtype());
    // For 2-D, 480x640x3 gives width 640 and height 480; for 1-D the width is axis 0.
    f.width = static_cast<int>(img.shape()[channel_axis == 2 ? 1 : 0]);
    f.height = channel_axis == 2 ? static_cast<int>(img.shape()[0]) : 1;
    return f;
}

// Decodes an image file into 1, 3 or 4 channels of uint8, red first.
tavex::NdArray readImage(const std::string& path) {
    cv::Mat mat = tavex::read_image_file(path, cv::IMREAD_UNCHANGED);
    if (mat.depth() == CV_16U) {
        cv::Mat eight;
        // Scales 16-bit samples into 8 bits: 65535 / 257 = 255.
        mat.convertTo(eight, CV_8U, 1.0 / 257.0);
        mat = eight;
    }
    cv::Mat rgb;
    // OpenCV decodes blue-first, so 3 and 4 channel images are reordered red-first; any other
    // channel count is kept as decoded.
    if (mat.channels() == 3) {
        cv::cvtColor(mat, rgb, cv::COLOR_BGR2RGB);
    } else if (mat.channels() == 4) {
        cv::cvtColor(mat, rgb, cv::COLOR_BGRA2RGBA);
    } else {
        rgb = mat;
    }
    // A non-continuous matrix is cloned so the array gets one contiguous block.
    return tavex::NdArray::from_mat(rgb.isContinuous() ? rgb : rgb.clone());
}

// Channels per pixel of a read-back format; any other format throws before GL reads anything.
int channelsOfFormat(uint32_t format) {
    switch (format) {
        case GL_RED:
        case GL_DEPTH_COMPONENT:
        case GL_STENCIL_INDEX:
            return 1;
        case GL_RG:
        case GL_DEPTH_STENCIL:
            return 2;
        case GL_RGB:
        case GL_BGR:
            return 3;
        case GL_RGBA:
        case GL_BGRA:
            return 4;
        default:
            throw tavex::ValueError(fmt::format("no read-back for pixel format 0x{:X}", format));
    }
}

// Array element type for a read-back data type; other types throw ValueError.
tavex::DType dtypeOfDataType(uint32_t data_type) {
    switch (data_type) {
        case GL_UNSIGNED_BYTE:
            return tavex::DType::U8;
        case GL_HALF_FLOAT:
            return tavex::DType::F16;
        case GL_FLOAT:
            return tavex::DType::F32;
        default:
            throw tavex::ValueError(fmt::format("no read-back for pixel type 0x{:X}", data_type));
    }
}

// Sets GL_PACK_ALIGNMENT to 1 for one read-back, so rows come tight whatever their byte count.
class TightPacking {
public:
    // Saves the current alignment so the destructor can restore it, whether the scope ends
    // normally or by an error.
    TightPacking() {
        glGetIntegerv(GL_PACK_ALIGNMENT, &previous_);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
    }
    ~TightPacking() { glPixelStorei(GL_PACK_ALIGNMENT, previous_); }
    TightPacking(const TightPacking&) = delete;
    TightPacking& operator=(const TightPacking&) = delete;

private:
    // Overwritten by the query in the constructor.
    GLint previous_ = 4;
};

// Makes the unit that was active before active again when the scope ends, also by an error.
class ActiveUnitGuard {
public:
    // Saves the enum value itself (GL_TEXTURE0 + unit), which glActiveTexture takes back
    // unchanged.
    ActiveUnitGuard() { glGetIntegerv(GL_ACTIVE_TEXTURE, &unit_); }
    ~ActiveUnitGuard() { glActiveTexture(static_cast<GLenum>(unit_)); }
    ActiveUnitGuard(const ActiveUnitGuard&) = delete;
    ActiveUnitGuard& operator=(const ActiveUnitGuard&) = delete;

private:
    GLint unit_ = GL_TEXTURE0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Unit pool and flips

int TextureUnitPool::gen_num() {
    // The lock and the range are shared by every texture in the process; the lock lets only one
    // thread call next() at a time.
    static std::mutex lock;
    static tavex::LoopRange looprange(0, 32, 1);
    const std::lock_guard<std::mutex> hold(lock);
    return static_cast<int>(looprange.next());
}

tavex::NdArray flip_image(const tavex::NdArray& img, bool flip_x, bool flip_y) {
    // With neither flag the input array itself is returned and no copy is made.
    if (!flip_x && !flip_y) return img;
    // A vertical flip needs axis 0 and a horizontal flip also needs axis 1.
    if (img.ndim() < 1 || (flip_x && img.ndim() < 2))
        throw tavex::IndexError(fmt::format("an image of {} axes has no axis to flip", img.ndim()));
    const int64_t rows = img.shape()[0];
    // Bytes per row come from the total size. For 480x640x3 uint8: 921600 / 480 = 1920 bytes, cols
    // 640, cell 3 bytes.
    const std::size_t row_bytes = rows > 0 ? img.nbytes() / static_cast<std::size_t>(rows) : 0;
    const int64_t cols = flip_x ? img.shape()[1] : 1;
    const std::size_t cell = cols > 0 ? row_bytes / static_cast<std::size_t>(cols) : 0;
    tavex::NdArray out(img.dtype(), img.shape());
    const auto* src = static_cast<const uint8_t*>(img.data());
    auto* dst = static_cast<uint8_t*>(out.data());
    for (int64_t r = 0; r < rows; ++r) {
        // When flip_y is set, row r takes source row rows-1-r, so the row order is reversed.
        const uint8_t* from = src + static_cast<std::size_t>(flip_y ? rows - 1 - r : r) * row_bytes;
        uint8_t* to = dst + static_cast<std::size_t>(r) * row_bytes;
        if (!flip_x) {
            std::memcpy(to, from, row_bytes);
        } else {
            // Whole cells (every channel of one pixel) are copied in reverse column order, so the
            // order of channels inside a pixel does not change.
            for (int64_t c = 0; c < cols; ++c)
                std::memcpy(to + static_cast<std::size_t>(c) * cell,
                            from + static_cast<std::size_t>(cols - 1 - c) * cell, cell);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// What both textures share

TextureBase::TextureBase(const Setup& setup)
    : target_(setup.target),
      mag_filter_(setup.mag_filter),
      min_filter_(setup.min_filter),
      wrap_s_(setup.wrap_s),
      wrap_t_(setup.wrap_t),
      generate_mipmaps_(setup.min_filter == GL_LINEAR_MIPMAP_LINEAR),
      width_(setup.width),
      height_(setup.height),
      internal_format_(setup.internal_format),
      format_(setup.format),
      data_type_(setup.data_type) {}

// formatOf runs before any assignment, so if it throws, the old image, size and formats are kept.
void TextureBase::storeImage(tavex::NdArray img, int channel_axis) {
    const ImageFormat f = formatOf(img, channel_axis);
    img_ = std::move(img);
    internal_format_ = f.internal_format;
    format_ = f.format;
    data_type_ = f.data_type;
    width_ = f.width;
    // A 1-D texture never gets a height.
    if (target_ == GL_TEXTURE_2D) height_ = f.height;
    pending_ = true;
}

// An existing texture is only rebound; its parameters are set only when it is created.
void TextureBase::bind() {
    if (id_) {
        glBindTexture(target_, *id_);
        return;
    }
    GLuint id = 0;
    glGenTextures(1, &id);
    id_ = id;
    glBindTexture(target_, id);
    glTexParameteri(target_, GL_TEXTURE_WRAP_S, static_cast<GLint>(wrap_s_));
    // wrap_t is unset for 1-D textures, so T wrapping is set only on 2-D ones.
    if (wrap_t_) glTexParameteri(target_, GL_TEXTURE_WRAP_T, static_cast<GLint>(*wrap_t_));
    glTexParameteri(target_, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(min_filter_));
    glTexParameteri(target_, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(mag_filter_));
}

void TextureBase::uploadTexture() {
    const bool two_d = target_ == GL_TEXTURE_2D;
    // A texture made without a source needs every size and format from its options; otherwise no
    // allocation is possible.
    if (!internal_format_ || !format_ || !data_type_ || !width_ || (two_d && !height_))
        throw tavex::ValueError("the texture has no size or format to allocate");
    const void* pixels = nullptr;
    if (img_) {
        // Channels are counted again from the stored image, since the formats alone do not hold
        // the row width.
        const int channel_axis = two_d ? 2 : 1;
        const int channels =
            img_->ndim() == channel_axis
                ? 1
                : static_cast<int>(img_->shape()[static_cast<std::size_t>(channel_axis)]);
        const std::size_t row = static_cast<std::size_t>(*width_) * img_->itemsize() *
                                static_cast<std::size_t>(channels);
        // Example: width 5 RGB uint8 gives 15-byte rows and alignment 1; width 4 RGBA gives 16 and
        // alignment 4.
        glPixelStorei(GL_UNPACK_ALIGNMENT, row % 4 != 0 ? 1 : 4);
        // Without an image pixels stays null, and GL allocates storage without filling it.
        pixels = img_->data();
    }
    if (two_d) {
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(*internal_format_), *width_, *height_, 0,
                     *format_, *data_type_, pixels);
    } else {
        glTexImage1D(GL_TEXTURE_1D, 0, static_cast<GLint>(*internal_format_), *width_, 0, *format_,
                     *data_type_, pixels);
    }
    // Cleared only after the upload call, so a ValueError above leaves the image pending.
    pending_ = false;
}

int TextureBase::bindOnNextUnit() {
    const int unit = TextureUnitPool::gen_num();
    // The unit is made active before the bind, so the texture is bound on that unit.
    glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
    bind();
    if (pending_) {
        uploadTexture();
        // Mipmaps are built from the level just uploaded, so they come only after the upload.
        if (generate_mipmaps_) glGenerateMipmap(target_);
    }
    return unit;
}

// The image is dropped first so uploadTexture passes null and allocates storage of the current
// size and formats; this also clears pending.
void TextureBase::reallocate() {
    bind();
    img_.reset();
    uploadTexture();
}

tavex::NdArray TextureBase::readLevel0() {
    bind();
    // The channel and type lookups run before the buffer is allocated, so an unsupported format
    // throws before GL reads anything.
    if (!format_ || !data_type_) throw tavex::ValueError("the texture has no format to read back");
    const int channels = channelsOfFormat(*format_);
    const tavex::DType dtype = dtypeOfDataType(*data_type_);
    // h stays 1 for 1-D targets, which have no level height to query.
    GLint w = 0, h = 1;
    glGetTexLevelParameteriv(target_, 0, GL_TEXTURE_WIDTH, &w);
    if (target_ == GL_TEXTURE_2D) glGetTexLevelParameteriv(target_, 0, GL_TEXTURE_HEIGHT, &h);
    tavex::NdArray data(dtype, {h, w, channels});
    // An empty level is not read; the empty array is returned.
    if (data.size() > 0) {
        // The previous pack alignment comes back when this block ends.
        const TightPacking tight;
        glGetTexImage(target_, 0, *format_, *data_type_, data.data());
    }
    return data;
}

void TextureBase::delete_() {
    // Calling it again does nothing, because id_ is reset after the first delete.
    if (!id_) return;
    const GLuint id = *id_;
    glDeleteTextures(1, &id);
    id_.reset();
}

// ---------------------------------------------------------------------------------------------
// Texture2D

uint32_t Texture2D::Format(int channels) {
    switch (channels) {
        case 1:
            return GL_RED;
        case 2:
            return GL_RG;
        case 3:
            return GL_RGB;
        case 4:
            return GL_RGBA;
        default:
            throw tavex::KeyError(std::to_string(channels));
    }
}

uint32_t Texture2D::InternalFormat(int channels, tavex::DType dtype) {
    // The three tables are indexed by channels - 1: 3 channels of float16 give GL_RGB16F.
    static constexpr uint32_t u8[] = {GL_R8, GL_RG8, GL_RGB8, GL_RGBA8};
    static constexpr uint32_t f32[] = {GL_R32F, GL_RG32F, GL_RGB32F, GL_RGBA32F};
    static constexpr uint32_t f16[] = {GL_R16F, GL_RG16F, GL_RGB16F, GL_RGBA16F};
    if (channels >= 1 && channels <= 4) {
        if (dtype == tavex::DType::U8) return u8[channels - 1];
        if (dtype == tavex::DType::F32) return f32[channels - 1];
        if (dtype == tavex::DType::F16) return f16[channels - 1];
    }
    // Reached for channels outside 1..4 or any other element type; the message names the pair.
    throw tavex::KeyError(fmt::format("({}, '{}')", channels, tavex::dtype_name(dtype)));
}

uint32_t Texture2D::DataType(tavex::DType dtype) {
    switch (dtype) {
        case tavex::DType::U8:
            return GL_UNSIGNED_BYTE;
        case tavex::DType::F16:
            return GL_HALF_FLOAT;
        case tavex::DType::F32:
            return GL_FLOAT;
        default:
            throw tavex::KeyError(fmt::format("'{}'", tavex::dtype_name(dtype)));
    }
}

Texture2D::Texture2D(const TextureSource& source, Texture2DOptions options)
    : TextureBase({.target = GL_TEXTURE_2D,
                   .mag_filter = options.mag_filter,
                   .min_filter = options.min_filter,
                   .wrap_s = options.wrap_s,
                   .wrap_t = options.wrap_t,
                   .width = options.width,
                   .height = options.height,
                   .internal_format = options.internal_format,
                   .format = options.format,
                   .data_type = options.data_type}),
      flip_y_(options.flip_y),
      flip_x_(options.flip_x),
      type_(std::move(options.tex_type)) {
    // A std::monostate source stores nothing, so the size and formats from the options stay.
    setTexture(source);
}

void Texture2D::setTexture(const TextureSource& img) {
    // An empty source leaves the image, path and pending state unchanged.
    if (std::holds_alternative<std::monostate>(img)) return;
    tavex::NdArray image;
    if (const auto* path = std::get_if<std::string>(&img)) {
        path_ = *path;
        image = readImage(*path);
    } else {
        image = std::get<tavex::NdArray>(img);
    }
    // The flips are applied before storing, and channels are read along axis 2.
    storeImage(flip_image(image, flip_x_, flip_y_), 2);
}

int Texture2D::bindTexUnit() {
    // bindOnNextUnit changes the active unit; the guard puts the earlier one back.
    const ActiveUnitGuard restore;
    return bindOnNextUnit();
}

void Texture2D::resize(int width, int height) {
    width_ = width;
    height_ = height;
    // The new size is set first, because reallocate allocates storage from width_ and height_.
    reallocate();
}

// The read-back is flipped vertically, so result row 0 is the last row of level 0.
tavex::NdArray Texture2D::getTexture() { return flip_image(readLevel0(), false, true); }

// ---------------------------------------------------------------------------------------------
// Texture1D

Texture1D::Texture1D(const std::optional<tavex::NdArray>& source, Texture1DOptions options)
    : TextureBase({.target = GL_TEXTURE_1D,
                   .mag_filter = options.mag_filter,
                   .min_filter = options.min_filter,
                   .wrap_s = options.wrap_s,
                   .wrap_t = std::nullopt,
                   .width = options.width,
                   .height = std::nullopt,
                   .internal_format = options.internal_format,
                   .format = options.format,
                   .data_type = options.data_type}),
      flip_(options.flip) {
    setTexture(source);
}

void Texture1D::setTexture(const std::optional<tavex::NdArray>& img) {
    // A table's texels lie along axis 0, so a vertical flip of the table reverses their order.
    if (img) storeImage(flip_image(*img, false, flip_), 1);
}

// Unlike Texture2D, no guard is used here, so the unit taken stays active.
int Texture1D::bindTexUnit() { return bindOnNextUnit(); }

void Texture1D::resize(int width) {
    width_ = width;
    reallocate();
}

tavex::NdArray Texture1D::getTexture() {
    const tavex::NdArray level = readLevel0();
    // The height-1 axis of the read-back is dropped: (1, w, c) becomes (w, c).
    return level.reshape({level.shape()[1], level.shape()[2]});
}

}  // namespace rova
