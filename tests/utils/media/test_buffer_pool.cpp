// The buffer pool: released image buffers come back for the next matrix of the same byte size,
// never while a matrix still uses them.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <vector>

#include "utils/media/bufferPool.h"
#include "utils/sanitizers.h"

namespace tavex {
namespace {

TEST(BufferPool, AReleasedBufferComesBackForTheSameSizeOnly) {
    const cv::Size size(400, 700);
    const uchar* first = nullptr;
    {
        cv::Mat a = pooled_mat(size, CV_8UC3);
        first = a.data;
        a.setTo(cv::Scalar::all(7));
    }
    // Same bytes, another shape: the same buffer.
    cv::Mat b = pooled_mat(700 * 3, 400, CV_8UC1);
    EXPECT_EQ(b.data, first);
    // While b holds it, nothing else gets it; another size gets another buffer.
    cv::Mat c = pooled_mat(size, CV_8UC3);
    EXPECT_NE(c.data, first);
    cv::Mat d = pooled_mat(size, CV_32FC3);
    EXPECT_NE(d.data, first);
    EXPECT_NE(d.data, c.data);
}

TEST(BufferPool, OutputsOfOpenCvFunctionsComeFromThePool) {
    const cv::Mat src(240, 144, CV_32FC3, cv::Scalar(0.25, 0.5, 0.75));
    const uchar* used = nullptr;
    {
        cv::Mat out = pooled_output();
        cv::resize(src, out, {400, 700});
        EXPECT_EQ(out.at<cv::Vec3f>(350, 200), cv::Vec3f(0.25f, 0.5f, 0.75f));
        used = out.data;
    }
    // A copy of a header shares the buffer; a clone does not come from the pool.
    cv::Mat again = pooled_mat(700, 400, CV_32FC3);
    EXPECT_EQ(again.data, used);
    cv::Mat header = again;
    const cv::Mat copy = again.clone();
    again.release();
    EXPECT_NE(pooled_mat(700, 400, CV_32FC3).data, header.data);
    EXPECT_NE(copy.data, used);
}

TEST(BufferPool, KeepsOnlyLargeBuffersAndABoundedNumber) {
    const std::size_t before = pooled_free_bytes();
    { cv::Mat small = pooled_mat(10, 10, CV_8UC1); }  // 100 bytes go back to the heap
    EXPECT_EQ(pooled_free_bytes(), before);

    const std::size_t bytes = 123 * 1024;  // a size nothing else uses
    {
        std::vector<cv::Mat> many;
        for (int k = 0; k < 20; ++k)
            many.push_back(pooled_mat(1, static_cast<int>(bytes), CV_8UC1));
    }
    EXPECT_EQ(pooled_free_bytes(), before + 8 * bytes);
    EXPECT_LE(pooled_free_bytes(), kPoolMaxFreeBytes);
}

TEST(BufferPool, AKeptBufferIsNoMatrixAnyMoreUnderAddressSanitizer) {
    if (!kAddressSanitized) GTEST_SKIP() << "needs the AddressSanitizer build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            const volatile uchar* data = nullptr;
            {
                cv::Mat m = pooled_mat(300, 400, CV_8UC1);
                data = m.data;
            }
            static_cast<void>(data[0]);
        },
        "use-after-poison");
    // Handed out again, it is a matrix's: its whole buffer may be used.
    { cv::Mat m = pooled_mat(300, 400, CV_8UC1); }
    cv::Mat again = pooled_mat(300, 400, CV_8UC1);
    again.setTo(cv::Scalar::all(9));
    EXPECT_EQ(cv::countNonZero(again), 300 * 400);
}

}  // namespace
}  // namespace tavex
