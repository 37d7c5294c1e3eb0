// The desktop session's display, watched: when its connection goes away (the
// X server ended, the session was closed) the program is told, on whichever
// thread noticed, instead of the toolkit ending the process on the spot
// without a chance to unmount the volume.
#pragma once

namespace Platform {

// Called when the display is gone; it must end the process (it is never
// returned into the display library, which would end the process itself).
using DisplayLostFn = void (*)(bool onToolkitThread);

// Takes over the display library's handling of a lost connection (the
// toolkit's connection then reports to `onLost` with true, on the toolkit's
// thread) and watches a connection of its own to the same display from a
// thread of its own (`onLost` with false), so the loss is noticed even while
// the toolkit's thread is busy. Call once, after the toolkit opened its
// display. False when there is no display to watch (no X display named).
bool watchDisplay(DisplayLostFn onLost);

}  // namespace Platform
