// Where the windows stand on the test's display, as the X server keeps them:
// with no window manager (as under the tests' Xvfb) a top-level window is a
// child of the root window, and the root's children are listed from the
// bottom of the stack to its top.
#pragma once

#include <string>

// The place in the stack (higher is further in front) of the shown
// top-level window whose title is `title`; -1 when none is shown.
int stackingPlace(const std::string& title);
