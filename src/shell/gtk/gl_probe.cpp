// The probe behind the window's choice of drawing path: a hardware OpenGL ES renderer reachable through EGL
// on the window's own display. Software renderers (llvmpipe and the like, what virtual displays offer) do
// not count: there the web view's own CPU path draws reliably, where GL emulated on the CPU left the page
// blank.

#include "shell/gtk/gl_probe.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <array>
#include <string_view>

namespace vaelora::shell {

namespace {

bool is_software_renderer(std::string_view renderer) {
    for (std::string_view name : {"llvmpipe", "softpipe", "swrast", "Software Rasterizer", "SwiftShader"}) {
        if (renderer.find(name) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

EGLDisplay egl_display_of(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) {
        return eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(display), nullptr);
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        return eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR, gdk_wayland_display_get_wl_display(display),
                                     nullptr);
    }
#endif
    return EGL_NO_DISPLAY;
}

}  // namespace

bool has_hardware_gl(GdkDisplay* display) {
    EGLDisplay egl = egl_display_of(display);
    if (egl == EGL_NO_DISPLAY || eglInitialize(egl, nullptr, nullptr) != EGL_TRUE) {
        return false;
    }
    bool hardware = false;
    const std::array<EGLint, 5> config_attributes = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                                     EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    if (eglBindAPI(EGL_OPENGL_ES_API) == EGL_TRUE &&
        eglChooseConfig(egl, config_attributes.data(), &config, 1, &configs) == EGL_TRUE && configs == 1) {
        const std::array<EGLint, 3> context_attributes = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        const std::array<EGLint, 5> surface_attributes = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        EGLContext context = eglCreateContext(egl, config, EGL_NO_CONTEXT, context_attributes.data());
        EGLSurface surface = eglCreatePbufferSurface(egl, config, surface_attributes.data());
        if (context != EGL_NO_CONTEXT && surface != EGL_NO_SURFACE &&
            eglMakeCurrent(egl, surface, surface, context) == EGL_TRUE) {
            const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
            hardware = renderer != nullptr && !is_software_renderer(renderer);
            eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        if (surface != EGL_NO_SURFACE) {
            eglDestroySurface(egl, surface);
        }
        if (context != EGL_NO_CONTEXT) {
            eglDestroyContext(egl, context);
        }
    }
    eglTerminate(egl);
    return hardware;
}

}  // namespace vaelora::shell
