// Test helper: finds a top-level X window by title and tells whether it is mapped, or asks it
// to close the way a window manager would (WM_DELETE_WINDOW).
//
// usage: xwin state TITLE   prints "mapped", "unmapped" or "missing"
//        xwin close TITLE   exit 0 when the request was sent
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool title_of(Display* d, Window w, std::string& out) {
  XTextProperty prop;
  if (!XGetWMName(d, w, &prop) || !prop.value) return false;
  out.assign(reinterpret_cast<const char*>(prop.value), prop.nitems);
  XFree(prop.value);
  return true;
}

Window find(Display* d, Window root, const std::string& title) {
  Window parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    std::string name;
    if (title_of(d, children[i], name) && name == title) {
      found = children[i];
    } else {
      found = find(d, children[i], title);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: xwin state|close TITLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 3;
  const Window w = find(d, DefaultRootWindow(d), argv[2]);
  if (std::strcmp(argv[1], "state") == 0) {
    if (!w) {
      std::puts("missing");
    } else {
      XWindowAttributes a;
      XGetWindowAttributes(d, w, &a);
      std::puts(a.map_state == IsViewable ? "mapped" : "unmapped");
    }
    XCloseDisplay(d);
    return 0;
  }
  if (!w) return 1;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
  return 0;
}
