// Which GL context is current in the calling thread, whatever made it (EGL, GLX: Qt, GLFW).
#pragma once

namespace rova {

// An opaque handle of the context current in this thread (EGL first, then GLX), or nullptr when
// none is. Objects that keep per-context state (the vertex array binding stack) key it by this.
const void* currentContextId();

}  // namespace rova
