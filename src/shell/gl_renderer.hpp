#pragma once
// Whether this machine draws OpenGL only in software.

namespace velmarind::shell {

// True when every EGL device the system offers is a software renderer
// (Mesa's llvmpipe, as on a machine without a GPU or a virtual display), or
// when none is offered at all. Asks EGL for its devices only: no display is
// opened and no driver is loaded.
bool gl_renders_in_software();

}  // namespace velmarind::shell
