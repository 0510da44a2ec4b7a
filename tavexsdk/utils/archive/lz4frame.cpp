#include "utils/archive/lz4frame.h"

#include <lz4frame.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "utils/boundedBuffer.h"
#include "utils/errors.h"

namespace tavex {

namespace {

constexpr std::size_t kOutChunk = std::size_t{1} << 18;
constexpr std::size_t kMaxRatio = 256;

using DCtx = std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)>;

[[noreturn]] void fail(const std::string& what, std::size_t code) {
    throw DecodeError("LZ4 frame: " + what + ": " + LZ4F_getErrorName(code));
}

}  // namespace

std::string lz4_frame_compress(std::string_view data, int compression_level) {
    std::string out;
    lz4_frame_compress(data, out, compression_level);
    return out;
}

void lz4_frame_compress(std::string_view data, std::string& out, int compression_level) {
    // The defaults of Python's lz4.frame.compress: 64 KiB linked blocks, no checksums, the
    // content size stored in the header.
    LZ4F_preferences_t prefs;
    std::memset(&prefs, 0, sizeof prefs);
    prefs.frameInfo.blockSizeID = LZ4F_max64KB;
    prefs.frameInfo.blockMode = LZ4F_blockLinked;
    prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
    prefs.frameInfo.frameType = LZ4F_frame;
    prefs.frameInfo.contentSize = data.size();
    prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
    prefs.compressionLevel = compression_level;
    prefs.autoFlush = 0;

    // What `out` held is overwritten, not cleared first: only the bytes beyond it get zeroed.
    out.resize(LZ4F_compressFrameBound(data.size(), &prefs));
    std::size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
    if (LZ4F_isError(n)) {
        throw RuntimeError(std::string("LZ4 frame compression failed: ") + LZ4F_getErrorName(n));
    }
    out.resize(n);
}

std::string lz4_frame_decompress(std::string_view frame, std::size_t max_output) {
    std::string out;
    lz4_frame_decompress(frame, out, max_output);
    return out;
}

void lz4_frame_decompress(std::string_view frame, std::string& out, std::size_t max_output) {
    out.clear();
    if (frame.empty()) throw DecodeError("LZ4 frame: empty input");
    LZ4F_dctx* raw = nullptr;
    std::size_t rc = LZ4F_createDecompressionContext(&raw, LZ4F_VERSION);
    if (LZ4F_isError(rc)) throw RuntimeError("cannot create an LZ4 decompression context");
    DCtx ctx(raw, &LZ4F_freeDecompressionContext);

    const char* in = frame.data();
    std::size_t pos = 0;
    std::size_t produced = 0;
    const auto over_limit = [&] {
        return DecodeError("LZ4 frame: output exceeds the limit of " + std::to_string(max_output) +
                           " bytes");
    };

    while (pos < frame.size()) {
        // A new frame starts here: its header may announce the size, which lets a too large
        // frame be refused before any work is done.
        LZ4F_frameInfo_t info;
        std::memset(&info, 0, sizeof info);
        std::size_t consumed = frame.size() - pos;
        rc = LZ4F_getFrameInfo(ctx.get(), &info, in + pos, &consumed);
        if (LZ4F_isError(rc)) fail("bad frame header", rc);
        pos += consumed;
        if (info.frameType == LZ4F_frame && info.contentSize > 0) {
            if (info.contentSize > max_output - produced) {
                throw DecodeError("LZ4 frame: content of " + std::to_string(info.contentSize) +
                                  " bytes exceeds the limit of " + std::to_string(max_output));
            }
            // The announced size is only a claim: room is made for no more than the rest of the
            // input can yield (LZ4 expands at most about 255 times).
            const std::size_t left = frame.size() - pos;
            const std::size_t yield = left > (max_output - produced) / kMaxRatio
                                          ? max_output - produced
                                          : left * kMaxRatio;
            reserve_bounded(out, produced + std::min<std::size_t>(info.contentSize, yield),
                            max_output);
        }

        for (;;) {
            std::size_t dst_size = 0;
            std::size_t src_size = frame.size() - pos;
            if (produced < max_output) {
                const std::size_t room = std::min(kOutChunk, max_output - produced);
                out.resize(produced);
                reserve_bounded(out, produced + room, max_output);
                out.resize(produced + room);
                dst_size = room;
                rc = LZ4F_decompress(ctx.get(), out.data() + produced, &dst_size, in + pos,
                                     &src_size, nullptr);
            } else {
                // The output is at the limit: one byte more is an overrun, found without making
                // room for it.
                char probe = 0;
                dst_size = 1;
                rc = LZ4F_decompress(ctx.get(), &probe, &dst_size, in + pos, &src_size, nullptr);
                if (!LZ4F_isError(rc) && dst_size > 0) throw over_limit();
            }
            if (LZ4F_isError(rc)) fail("corrupt data", rc);
            pos += src_size;
            produced += dst_size;
            if (rc == 0) break;  // frame complete
            if (pos == frame.size() && dst_size == 0) throw DecodeError("LZ4 frame: truncated");
        }
    }
    out.resize(produced);
}

bool lz4_frame_is_frame(std::string_view data) {
    static constexpr unsigned char kMagic[4] = {0x04, 0x22, 0x4D, 0x18};
    return data.size() >= 4 && std::memcmp(data.data(), kMagic, 4) == 0;
}

}  // namespace tavex
