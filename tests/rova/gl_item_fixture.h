// Fixture of the `gl` item tests: an item drawn by an orthographic camera looking down -z from
// (0, 0, 10) into a cleared 64 x 64 float target (colour 0, depth 1).
#pragma once

#include <epoxy/gl.h>

#include <array>
#include <memory>

#include "../support/gl_host.h"
#include "rova/items/camera.h"
#include "rova/items/render.h"

class ItemGL : public tavex::testing::GLTest {
protected:
    // The camera's box: left, right, bottom, top, near, far.
    explicit ItemGL(std::array<double, 6> box)
        : camera(
              rova::Camera::create({.eye = {0, 0, 10}, .ortho_space = box, .proj_type = "ortho"})) {
    }

    tavex::testing::FboTarget& draw(const rova::ItemPtr& item) {
        auto& fbo = target(64, 64);
        glClearColor(0, 0, 0, 0);
        glDepthMask(GL_TRUE);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        rova::RenderGroup{item}.render(*camera);
        fbo.bind();
        return fbo;
    }

    std::shared_ptr<rova::Camera> camera;
};
