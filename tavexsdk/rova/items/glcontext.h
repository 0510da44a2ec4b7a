// Which GL context is current in the calling thread, whatever made it (EGL, GLX: Qt, GLFW).
#pragma once

#include <string>

namespace rova {

// An opaque handle of the context current in this thread (EGL first, then GLX), or nullptr when
// none is. Objects that keep per-context state (the vertex array binding stack) key it by this.
const void* currentContextId();

// RuntimeError "<what> needs a current GL context, and none is current in this thread" when
// currentContextId() is null. GL calls without a context abort the process inside the GL loader,
// where no caller can catch it: the entry points of GL work check first.
void requireCurrentContext(const std::string& what);

}  // namespace rova
