#include "halo/recordCodec.h"

#include <algorithm>

#include <opencv2/imgcodecs.hpp>

#include "utils/confined/confinedProcess.h"
#include "utils/errors.h"
#include "utils/media/bufferPool.h"
#include "utils/media/recordedFrames.h"

namespace tavex {

bool swap_record_blocks(std::vector<std::uint8_t>& bytes) {
    constexpr std::size_t B = kRecordScrambleBlock;
    if (bytes.size() < 2 * B) return false;
    std::swap_ranges(bytes.begin(), bytes.begin() + B, bytes.begin() + B);
    return true;
}

std::vector<std::uint8_t> encode_record_frame(const cv::Mat& image) {
    std::vector<std::uint8_t> bytes;
    if (!cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, 90})) {
        throw RuntimeError("could not encode the frame as JPEG");
    }
    if (!swap_record_blocks(bytes)) throw RuntimeError("encoded frame shorter than two blocks");
    return bytes;
}

std::optional<cv::Mat> decode_record_frame(std::vector<std::uint8_t> bytes) {
    if (!swap_record_blocks(bytes)) return std::nullopt;
    // Decoded into a pooled buffer: a replay makes one of these for every frame.
    cv::Mat image = pooled_output();
    try {
        decode_recorded_image(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
            cv::IMREAD_COLOR, "recorded frame", image);
    } catch (const ReaderStartError&) {
        throw;  // the installation or the system: every frame would fail so
    } catch (const std::exception&) {
        return std::nullopt;  // damaged data is a failed frame, not an error of the caller
    }
    return image;
}

}  // namespace tavex
