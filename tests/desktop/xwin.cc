// Test helper: finds a top-level X window by title and tells whether it is mapped, asks it to
// close the way a window manager would (WM_DELETE_WINDOW), saves what it shows as a PNG, counts
// its colours or reads its icon's sizes; or reads the clipboard.
//
// usage: xwin state TITLE PID        prints "mapped", "unmapped" or "missing"
//        xwin close TITLE PID        exit 0 when the request was sent
//        xwin shot TITLE PID FILE    exit 0 when FILE holds the window's picture
//        xwin colours TITLE PID      prints how many colours the window shows (0: not shown)
//        xwin icon TITLE PID         prints the sizes of its icon (_NET_WM_ICON), "16x16 32x32"
//        xwin startup                prints "ready", then each start-up notification message
//                                    sent to the root window ("remove: ID=…"), one a line
//        xwin clipboard              prints the CLIPBOARD selection as UTF-8 text; exit 1 when
//                                    nobody holds it or its owner does not answer in 5 s
// Only windows of process PID count (0: any process), so other programs' windows are left alone.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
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
    if (title_of(d, children[i], name) && name == title &&
        (pid == 0 || pid_of(d, children[i]) == pid)) {
      found = children[i];
    } else {
      found = find(d, children[i], title, pid);
    }
  }
  if (children) XFree(children);
  return found;
}

// The window's pixels as the X server holds them (no compositor runs on the test's desktop);
// none while it is not shown.
XImage* grab(Display* d, Window w, XWindowAttributes& a) {
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return nullptr;
  return XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
}

int count_colours(Display* d, Window w) {
  XWindowAttributes a;
  XImage* image = grab(d, w, a);
  if (!image) return 0;
  std::set<unsigned long> colours;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) colours.insert(XGetPixel(image, x, y));
  }
  XDestroyImage(image);
  return static_cast<int>(colours.size());
}

// _NET_WM_ICON holds each size as its width, its height and its pixels, one after the other.
std::string icon_sizes(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, LONG_MAX / 4, False,
                         XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && format == 32) {
    const long* values = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i + 2 <= n;) {
      const long width = values[i], height = values[i + 1];
      if (width <= 0 || height <= 0) break;
      out += (out.empty() ? "" : " ") + std::to_string(width) + "x" + std::to_string(height);
      i += 2 + static_cast<unsigned long>(width * height);
    }
  }
  if (data) XFree(data);
  return out;
}

bool save_png(Display* d, Window w, const char* path) {
  XWindowAttributes a;
  XImage* image = grab(d, w, a);
  if (!image) return false;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height);
  guchar* rows = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      guchar* out = rows + y * stride + x * 3;
      out[0] = static_cast<guchar>((p & image->red_mask) >> __builtin_ctzl(image->red_mask));
      out[1] = static_cast<guchar>((p & image->green_mask) >> __builtin_ctzl(image->green_mask));
      out[2] = static_cast<guchar>((p & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
    }
  }
  XDestroyImage(image);
  const bool saved = gdk_pixbuf_save(pixbuf, path, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

// Start-up notification messages come in pieces of 20 bytes (ClientMessage events to the root
// window), the first of type _NET_STARTUP_INFO_BEGIN, the message ending at its NUL.
[[noreturn]] void watch_startup(Display* d) {
  const Window root = DefaultRootWindow(d);
  XSelectInput(d, root, PropertyChangeMask);
  const Atom begin = XInternAtom(d, "_NET_STARTUP_INFO_BEGIN", False);
  const Atom more = XInternAtom(d, "_NET_STARTUP_INFO", False);
  XSync(d, False);
  std::puts("ready");
  std::fflush(stdout);
  std::map<Window, std::string> partial;
  while (true) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type != ClientMessage || e.xclient.format != 8) continue;
    if (e.xclient.message_type == begin) {
      partial[e.xclient.window].clear();
    } else if (e.xclient.message_type != more || !partial.count(e.xclient.window)) {
      continue;
    }
    std::string& text = partial[e.xclient.window];
    for (int i = 0; i < 20; ++i) {
      const char c = e.xclient.data.b[i];
      if (c == '\0') {
        std::puts(text.c_str());
        std::fflush(stdout);
        partial.erase(e.xclient.window);
        break;
      }
      text.push_back(c);
    }
  }
}

// Asks the clipboard's owner for its text, converted into a property of a window of ours.
bool read_clipboard(Display* d, std::string& out) {
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  if (XGetSelectionOwner(d, clipboard) == None) return false;
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom into = XInternAtom(d, "XWIN_CLIPBOARD", False);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XConvertSelection(d, clipboard, utf8, into, w, CurrentTime);
  XFlush(d);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != SelectionNotify || e.xselection.requestor != w) continue;
      if (e.xselection.property == None) return false;
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      const bool read = XGetWindowProperty(d, w, into, 0, LONG_MAX / 4, True, AnyPropertyType,
                                           &type, &format, &n, &after, &data) == Success &&
                        type == utf8 && format == 8;
      if (read) out.assign(reinterpret_cast<const char*>(data), n);
      if (data) XFree(data);
      return read;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd in{ConnectionNumber(d), POLLIN, 0};
    ::poll(&in, 1, static_cast<int>(left.count()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "startup") == 0) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 3;
    watch_startup(d);
  }
  if (argc == 2 && std::strcmp(argv[1], "clipboard") == 0) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 3;
    std::string text;
    const bool read = read_clipboard(d, text);
    XCloseDisplay(d);
    if (!read) return 1;
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  const bool shot = argc == 5 && std::strcmp(argv[1], "shot") == 0;
  if (argc != 4 && !shot) {
    std::fprintf(stderr,
                 "usage: xwin state|close|colours|icon TITLE PID, xwin shot TITLE PID FILE, xwin "
                 "startup, or xwin clipboard\n");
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
  if (std::strcmp(argv[1], "colours") == 0 || std::strcmp(argv[1], "icon") == 0) {
    const std::string said =
        argv[1][0] == 'c' ? std::to_string(count_colours(d, w)) : icon_sizes(d, w);
    std::puts(said.c_str());
    XCloseDisplay(d);
    return 0;
  }
  if (shot) {
    const bool saved = save_png(d, w, argv[4]);
    XCloseDisplay(d);
    return saved ? 0 : 1;
  }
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
