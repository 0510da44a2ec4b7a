// A scene item for tests of the draw loop: it records each draw (its name and world translation)
// into a shared log and can be made to fail its initialisation or its paint.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rova/GLGraphicsItem.h"
#include "rova/items/render.h"
#include "rova/transform3d.h"
#include "utils/errors.h"

namespace tavex::testing {

// An item that records its draws into a shared log (with its name and world translation) and can
// be made to fail.
class ProbeItem : public rova::GLGraphicsItem {
public:
    struct Draw {
        std::string name;
        rova::Vec3d at;
        bool with_shader;
    };
    static std::shared_ptr<ProbeItem> create(std::string name, std::vector<Draw>* log,
                                             int depth = 0, rova::ItemPtr parent = nullptr) {
        auto item = adopt(std::shared_ptr<ProbeItem>(new ProbeItem(std::move(parent), depth)));
        item->name_ = std::move(name);
        item->log_ = log;
        return item;
    }
    void paint(rova::Camera&) override {
        if (fail_paint) throw tavex::ValueError("paint failed on purpose");
        log_->push_back({name_, model_matrix().toTranslation(), false});
    }
    void initializeGL() override {
        ++init_calls;
        if (fail_init) throw tavex::RuntimeError("no GL today");
    }
    bool fail_paint = false, fail_init = false;
    int init_calls = 0;

private:
    ProbeItem(rova::ItemPtr parent, int depth) : rova::GLGraphicsItem(std::move(parent), depth) {}
    std::string name_;
    std::vector<Draw>* log_ = nullptr;
};

inline std::vector<std::string> names(const std::vector<ProbeItem::Draw>& log) {
    std::vector<std::string> out;
    for (const auto& d : log) out.push_back(d.name);
    return out;
}

inline void expectVec(const rova::Vec3d& got, const rova::Vec3d& want, double tol = 1e-5) {
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(got[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)], tol)
            << "component " << i;
}

}  // namespace tavex::testing
