// A host view for item tests: a fixed device size, the reader-writer lock, and the pixel size of a
// perspective camera. Items reach it through GLGraphicsItem::view().
#pragma once

#include <cmath>
#include <memory>
#include <numbers>

#include "rova/GLGraphicsItem.h"
#include "rova/HostView.h"
#include "rova/items/camera.h"
#include "utils/errors.h"

namespace tavex::testing {

class TestView : public rova::HostView {
public:
    TestView(int width, int height, std::shared_ptr<rova::Camera> camera = nullptr)
        : width_(width), height_(height), camera_(std::move(camera)) {}

    tavex::ReadWriteLock& rw_lock() override { return lock_; }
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
    // Shows the item's tree in this view.
    void show(const std::shared_ptr<rova::GLGraphicsItem>& item) {
        for (const auto& node : item->treeItems()) node->setView(this);
    }

    int width_, height_;

private:
    std::shared_ptr<rova::Camera> camera_;
    tavex::ReadWriteLock lock_;
};

}  // namespace tavex::testing
