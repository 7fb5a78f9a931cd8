// Test helper: finds a top-level X window by title and tells whether it is mapped, or asks it
// to close the way a window manager would (WM_DELETE_WINDOW).
//
// usage: xwin state TITLE PID   prints "mapped", "unmapped" or "missing"
//        xwin close TITLE PID   exit 0 when the request was sent
// Only windows of process PID count, so windows of other tests' programs are left alone.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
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

long pid_of(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &n, &after, &data) == Success &&
      data && n == 1) {
    pid = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  return pid;
}

Window find(Display* d, Window root, const std::string& title, long pid) {
  Window parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    std::string name;
    if (title_of(d, children[i], name) && name == title && pid_of(d, children[i]) == pid) {
      found = children[i];
    } else {
      found = find(d, children[i], title, pid);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: xwin state|close TITLE PID\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 3;
  const Window w = find(d, DefaultRootWindow(d), argv[2], std::atol(argv[3]));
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
