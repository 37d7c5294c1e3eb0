/*
 * Finds a shown window by its title among the root window's children and answers its index there,
 * over a display connection opened and closed within the call.
 */
#include "Stacking.h"

// Last: the X library's macros would clash with names of other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

int stackingPlace(const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return -1;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  int place = -1;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
      XTextProperty name;
      if (XGetWMName(display, children[i], &name) == 0 || name.value == nullptr) continue;
      char** list = nullptr;
      int strings = 0;
      // The search goes on after a match, so when two shown windows share a title the one further
      // in front wins. Hidden and untitled children still take up an index.
      if (Xutf8TextPropertyToTextList(display, &name, &list, &strings) >= 0 && strings > 0 && title == list[0])
        place = static_cast<int>(i);
      if (list != nullptr) XFreeStringList(list);
      XFree(name.value);
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(display);
  return place;
}
