#include "rova/items/glcontext.h"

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

}  // namespace rova
