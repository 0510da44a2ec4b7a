// A host view for item tests: a fixed device size, the reader-writer lock, and the pixel size of a
// perspective camera. Items reach it through GLGraphicsItem::view(). It owns no GL context: the
// tests draw with the GL test host's.
#pragma once

#include <cmath>
#include <memory>
#include <numbers>

#include "rova/GLGraphicsItem.h"
#include "rova/HostView.h"
#include "rova/items/camera.h"
#include "rova/items/viewMetrics.h"
#include "utils/errors.h"

namespace tavex::testing {

class TestView : public rova::HostView, public rova::ViewMetrics {
public:
    TestView(int width, int height, std::shared_ptr<rova::Camera> camera = nullptr)
        : width_(width), height_(height), camera_(camera ? camera : rova::Camera::create()) {}
    ~TestView() override {
        for (const auto& item : shown_)
            for (const auto& node : item->treeItems()) node->setView(nullptr);
    }

    rova::Camera& viewCamera() override { return *camera_; }
    void makeCurrent() override {}
    void doneCurrent() override {}

    double deviceRatio() const override {
        if (width_ == 0) throw tavex::ZeroDivisionError("division by zero");
        return static_cast<double>(height_) / width_;
    }
    int deviceWidth() const override { return width_; }
    int deviceHeight() const override { return height_; }
    double pixelSize(const rova::Vec3d& pos) const override {
        const rova::Vec3d eye = camera_->get_view_matrix() * pos;
        const double d = std::max(0.0, -eye[2]);
        return 2.0 * d * std::tan(0.5 * camera_->fov() * std::numbers::pi / 180.0) / height_;
    }
    // Shows the item's tree in this view without drawing it through the view.
    void show(const std::shared_ptr<rova::GLGraphicsItem>& item) {
        shown_.push_back(item);
        for (const auto& node : item->treeItems()) node->setView(this);
    }

    int width_, height_;

private:
    std::shared_ptr<rova::Camera> camera_;
    std::vector<std::shared_ptr<rova::GLGraphicsItem>> shown_;
};

}  // namespace tavex::testing
