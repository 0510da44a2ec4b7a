// Writes the window icon of the kit's 3-D views: a small filled triangle on a transparent ground
// (a plain drawing, the kit's own).
//
//   tavex_view_icon <file.png>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <iostream>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tavex_view_icon <file.png>\n";
        return 2;
    }
    cv::Mat icon(64, 64, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    const std::vector<cv::Point> corners = {{32, 6}, {58, 56}, {6, 56}};
    cv::fillPoly(icon, std::vector<std::vector<cv::Point>>{corners}, cv::Scalar(200, 140, 40, 255),
                 cv::LINE_AA);
    const std::filesystem::path path(argv[1]);
    std::filesystem::create_directories(path.parent_path());
    if (!cv::imwrite(path.string(), icon)) {
        std::cerr << "cannot write " << path << "\n";
        return 1;
    }
    return 0;
}
