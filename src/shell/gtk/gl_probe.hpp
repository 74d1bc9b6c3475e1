#pragma once

#include <gdk/gdk.h>

namespace vaelora::shell {

// Whether `display` offers a working hardware OpenGL ES path through EGL. A software renderer (the kind
// virtual displays fall back to) does not count. Costs one short-lived context; call once at start-up.
[[nodiscard]] bool has_hardware_gl(GdkDisplay* display);

}  // namespace vaelora::shell
