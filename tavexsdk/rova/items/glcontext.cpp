#include "rova/items/glcontext.h"

#include "utils/errors.h"  // before the GLX header and its Xlib macros

// Kept in a file of its own: the GLX header pulls in Xlib and its macros.
#include <epoxy/egl.h>
#include <epoxy/glx.h>

namespace rova {

const void* currentContextId() {
    if (epoxy_has_egl()) {
        if (EGLContext egl = eglGetCurrentContext(); egl != EGL_NO_CONTEXT) return egl;
    }
    return glXGetCurrentContext();
}

void requireCurrentContext(const std::string& what) {
    if (currentContextId() == nullptr)
        throw tavex::RuntimeError(what +
                                  " needs a current GL context, and none is current in "
                                  "this thread");
}

}  // namespace rova
