/*
 * Default bodies of the optional Camera members: each throws AttributeError naming the concrete
 * class and the member, so a camera overrides only what it offers.
 */
#include "halo/camera.h"

#include "utils/errors.h"

namespace tavex {

void Camera::no_attribute(std::string_view name) const {
    throw AttributeError("'" + std::string(class_name()) + "' object has no attribute '" +
                         std::string(name) + "'");
}

int Camera::id() const { no_attribute("id"); }

CallbackManager& Camera::_callback_manager() { no_attribute("_callback_manager"); }

bool Camera::_connected() const { no_attribute("_connected"); }

void Camera::reset_reference() { no_attribute("reset_reference"); }

}  // namespace tavex
