// Writes OpenEXR files with the OpenEXR library itself, for the image reader's tests: shapes its
// command-line tools do not write.
//   exr_writer manifest PATH    64 x 48 RGBA halves and a 32-bit id channel, with an ID manifest
//   exr_writer two-parts PATH   a 64 x 48 RGB part, then a 9000 x 8000 grey part
//   exr_writer chroma PATH      64 x 48 stored as luminance and chroma
//   exr_writer deep PATH        a deep scan-line picture (which OpenCV does not read)
//   exr_writer channels PATH    1024 x 16 pixels of 16,384 half channels (R, G, B and others),
//                               zip-compressed
//   exr_writer parts PATH       20,000 parts of 1 x 1 pixel
// Pixels are smooth ramps, so that every channel of every picture differs from the others.
#include <ImfChannelList.h>
#include <ImfDeepFrameBuffer.h>
#include <ImfDeepScanLineOutputFile.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIDManifest.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfRgbaFile.h>
#include <ImfStandardAttributes.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace OPENEXR_IMF_NAMESPACE;

constexpr int kWidth = 64, kHeight = 48;

std::vector<half> ramp(int w, int h, float scale) {
    std::vector<half> v(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) v[static_cast<std::size_t>(y) * w + x] = scale * (x + 2 * y);
    return v;
}

Slice slice_of(PixelType type, void* base, std::size_t element, int w) {
    return Slice(type, static_cast<char*>(base), element, element * w);
}

void manifest(const char* path) {
    Header header(kWidth, kHeight);
    header.compression() = ZIP_COMPRESSION;
    for (const char* c : {"R", "G", "B", "A"}) header.channels().insert(c, Channel(HALF));
    header.channels().insert("id", Channel(UINT));
    IDManifest manifest;
    IDManifest::ChannelGroupManifest& group = manifest.add("id");
    group.setComponents({"object", "material"});
    group.setHashScheme(IDManifest::NOTHASHED);
    group.setEncodingScheme(IDManifest::ID_SCHEME);
    group.setLifetime(IDManifest::LIFETIME_STABLE);
    group.insert(1, std::vector<std::string>{"gel", "silicone"});
    group.insert(2, std::vector<std::string>{"frame", "aluminium"});
    addIDManifest(header, CompressedIDManifest(manifest));

    std::vector<std::vector<half>> planes;
    for (const float s : {0.01f, 0.02f, 0.03f, 0.004f}) planes.push_back(ramp(kWidth, kHeight, s));
    std::vector<unsigned> ids(kWidth * kHeight);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 1 + (i % 7 == 0);
    FrameBuffer fb;
    const char* names[] = {"R", "G", "B", "A"};
    for (int c = 0; c < 4; ++c)
        fb.insert(names[c], slice_of(HALF, planes[c].data(), sizeof(half), kWidth));
    fb.insert("id", slice_of(UINT, ids.data(), sizeof(unsigned), kWidth));
    OutputFile file(path, header);
    file.setFrameBuffer(fb);
    file.writePixels(kHeight);
}

void two_parts(const char* path) {
    // Parts share their display window: the big part's.
    constexpr int kBigW = 9000, kBigH = 8000;
    const Imath::Box2i display(Imath::V2i(0, 0), Imath::V2i(kBigW - 1, kBigH - 1));
    Header small(display, Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(kWidth - 1, kHeight - 1)));
    small.setName("small");
    small.setType(SCANLINEIMAGE);
    for (const char* c : {"R", "G", "B"}) small.channels().insert(c, Channel(HALF));
    Header big(display, display);
    big.setName("big");
    big.setType(SCANLINEIMAGE);
    big.compression() = ZIP_COMPRESSION;
    big.channels().insert("Y", Channel(HALF));
    MultiPartOutputFile file(path, std::vector<Header>{small, big}.data(), 2);

    std::vector<std::vector<half>> planes;
    for (const float s : {0.01f, 0.02f, 0.03f}) planes.push_back(ramp(kWidth, kHeight, s));
    FrameBuffer fb;
    const char* names[] = {"R", "G", "B"};
    for (int c = 0; c < 3; ++c)
        fb.insert(names[c], slice_of(HALF, planes[c].data(), sizeof(half), kWidth));
    OutputPart first(file, 0);
    first.setFrameBuffer(fb);
    first.writePixels(kHeight);

    // The same grey row for every line: strides of zero read one row over and over.
    std::vector<half> row(kBigW);
    for (int x = 0; x < kBigW; ++x) row[x] = 0.0001f * x;
    FrameBuffer bigfb;
    bigfb.insert("Y", Slice(HALF, reinterpret_cast<char*>(row.data()), sizeof(half), 0));
    OutputPart second(file, 1);
    second.setFrameBuffer(bigfb);
    second.writePixels(kBigH);
}

void chroma(const char* path) {
    std::vector<Rgba> pixels(kWidth * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            pixels[y * kWidth + x] = Rgba(0.01f * x, 0.02f * y, 0.005f * (x + y), 1.0f);
    RgbaOutputFile file(path, kWidth, kHeight, WRITE_YC);
    file.setFrameBuffer(pixels.data(), 1, kWidth);
    file.writePixels(kHeight);
}

void deep(const char* path) {
    Header header(kWidth, kHeight);
    header.setType(DEEPSCANLINE);
    header.compression() = ZIPS_COMPRESSION;
    header.channels().insert("Z", Channel(FLOAT));
    std::vector<unsigned> counts(kWidth * kHeight, 1);
    std::vector<float> depth(kWidth * kHeight);
    std::vector<float*> pointers(kWidth * kHeight);
    for (std::size_t i = 0; i < depth.size(); ++i) {
        depth[i] = static_cast<float>(i);
        pointers[i] = &depth[i];
    }
    DeepFrameBuffer fb;
    fb.insertSampleCountSlice(Slice(UINT, reinterpret_cast<char*>(counts.data()), sizeof(unsigned),
                                    sizeof(unsigned) * kWidth));
    fb.insert("Z", DeepSlice(FLOAT, reinterpret_cast<char*>(pointers.data()), sizeof(float*),
                             sizeof(float*) * kWidth, sizeof(float)));
    DeepScanLineOutputFile file(path, header);
    file.setFrameBuffer(fb);
    file.writePixels(kHeight);
}

void channels(const char* path) {
    constexpr int kW = 1024, kH = 16, kChannels = 16384;
    Header header(kW, kH);
    header.compression() = ZIP_COMPRESSION;  // one chunk of all 16 lines
    const auto name = [](int c) {
        return c < 3 ? std::string(1, "RGB"[c]) : "c" + std::to_string(c);
    };
    for (int c = 0; c < kChannels; ++c) header.channels().insert(name(c), Channel(HALF));
    // Every channel reads one line of zeros over and over (strides of zero in y).
    std::vector<half> row(kW, half(0.0f));
    FrameBuffer fb;
    for (int c = 0; c < kChannels; ++c)
        fb.insert(name(c), Slice(HALF, reinterpret_cast<char*>(row.data()), sizeof(half), 0));
    OutputFile file(path, header);
    file.setFrameBuffer(fb);
    file.writePixels(kH);
}

void parts(const char* path) {
    constexpr int kParts = 20000;
    std::vector<Header> headers;
    headers.reserve(kParts);
    for (int p = 0; p < kParts; ++p) {
        Header h(1, 1);
        h.setName("p" + std::to_string(p));
        h.setType(SCANLINEIMAGE);
        h.channels().insert("Y", Channel(HALF));
        headers.push_back(h);
    }
    MultiPartOutputFile file(path, headers.data(), kParts);
    half value = 0.5f;
    FrameBuffer fb;
    fb.insert("Y", Slice(HALF, reinterpret_cast<char*>(&value), sizeof value, sizeof value));
    for (int p = 0; p < kParts; ++p) {
        OutputPart part(file, p);
        part.setFrameBuffer(fb);
        part.writePixels(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string kind = argv[1];
    try {
        if (kind == "manifest") {
            manifest(argv[2]);
        } else if (kind == "two-parts") {
            two_parts(argv[2]);
        } else if (kind == "chroma") {
            chroma(argv[2]);
        } else if (kind == "deep") {
            deep(argv[2]);
        } else if (kind == "channels") {
            channels(argv[2]);
        } else if (kind == "parts") {
            parts(argv[2]);
        } else {
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exr_writer %s: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}
