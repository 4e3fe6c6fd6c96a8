/*
 * Walks EGL's device list and answers false at the first device without Mesa's software marker, or
 * when the list cannot be had.
 */
#include "shell/gl_renderer.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <array>
#include <string_view>

namespace velmarind::shell {

bool gl_renders_in_software() {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (client == nullptr || std::string_view(client).find("EGL_EXT_device_enumeration") == std::string_view::npos) {
    // Without a list of devices nothing can be told: the toolkit's own choice stands.
    return false;
  }
  auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto device_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (query_devices == nullptr || device_string == nullptr) return false;
  std::array<EGLDeviceEXT, 32> devices{};
  EGLint count = 0;
  // At most 32 devices are written and count tells how many. A count of 0 still succeeds, skips
  // the loop and ends in true.
  if (query_devices(static_cast<EGLint>(devices.size()), devices.data(), &count) != EGL_TRUE) return false;
  for (EGLint i = 0; i < count; ++i) {
    const char* extensions = device_string(devices[static_cast<std::size_t>(i)], EGL_EXTENSIONS);
    // A device that gives no extension string counts as hardware. With a software device first and
    // a GPU second, the answer is false at the second.
    if (extensions == nullptr || std::string_view(extensions).find("EGL_MESA_device_software") == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace velmarind::shell
