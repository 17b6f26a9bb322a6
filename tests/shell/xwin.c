/* A small X11 tool for the end-to-end test: finds a top-level window by its title and reports
 * its geometry, size hints, map state, owner pid and WM_CLASS, or asks it to close the way a window
 * manager does (WM_DELETE_WINDOW).
 *   xwin info TITLE    prints one JSON line; exit 1 when no such window exists
 *   xwin close TITLE   sends the close request; exit 1 when no such window exists
 *   xwin colours TITLE prints one JSON line: the window's size and its most common colours, each
 *                      "#rrggbb" with its number of pixels; exit 1 when no such window exists */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int title_is(Display* d, Window w, const char* title) {
  int match = 0;
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = NULL;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    match = strcmp((const char*)data, title) == 0;
    XFree(data);
    if (match) return 1;
  }
  char* name = NULL;
  if (XFetchName(d, w, &name) && name) {
    match = strcmp(name, title) == 0;
    XFree(name);
  }
  return match;
}

static Window find(Display* d, Window w, const char* title, int depth) {
  if (title_is(d, w, title)) return w;
  if (depth == 0) return 0;
  Window root, parent, *kids = NULL;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    for (unsigned int i = 0; i < n && !found; ++i) found = find(d, kids[i], title, depth - 1);
    if (kids) XFree(kids);
  }
  return found;
}

/* The position and width of a colour mask's bits. */
static void mask_shift(unsigned long mask, int* shift, int* bits) {
  *shift = 0;
  *bits = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++*shift;
  }
  while (mask & 1) {
    mask >>= 1;
    ++*bits;
  }
}

static unsigned channel(unsigned long pixel, unsigned long mask) {
  int shift, bits;
  mask_shift(mask, &shift, &bits);
  if (bits == 0) return 0;
  unsigned long v = (pixel & mask) >> shift;
  return (unsigned)(bits >= 8 ? v >> (bits - 8) : v * 255 / ((1ul << bits) - 1));
}

struct Tally {
  unsigned rgb;
  unsigned long count;
};

static int by_count(const void* a, const void* b) {
  unsigned long x = ((const struct Tally*)a)->count, y = ((const struct Tally*)b)->count;
  return x < y ? 1 : x > y ? -1 : 0;
}

/* The window's pixels as the X server holds them, counted by colour (at most 4096 colours kept). */
static int print_colours(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return 1;
  XImage* img = XGetImage(d, w, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
  if (!img) return 1;
  enum { kMax = 4096 };
  static struct Tally seen[kMax];
  size_t n = 0;
  unsigned long other = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      unsigned rgb = channel(p, img->red_mask) << 16 | channel(p, img->green_mask) << 8 | channel(p, img->blue_mask);
      size_t i = 0;
      while (i < n && seen[i].rgb != rgb) ++i;
      if (i < n) {
        ++seen[i].count;
      } else if (n < kMax) {
        seen[n].rgb = rgb;
        seen[n].count = 1;
        ++n;
      } else {
        ++other;
      }
    }
  }
  XDestroyImage(img);
  qsort(seen, n, sizeof seen[0], by_count);
  printf("{\"width\": %d, \"height\": %d, \"other\": %lu, \"colours\": {", a.width, a.height, other);
  for (size_t i = 0; i < n && i < 8; ++i) printf("%s\"#%06x\": %lu", i ? ", " : "", seen[i].rgb, seen[i].count);
  printf("}}\n");
  return 0;
}

static long owner_pid(Display* d, Window w) {
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = NULL;
  long pid = 0;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && n == 1) {
    pid = (long)*(unsigned long*)data;
  }
  if (data) XFree(data);
  return pid;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: xwin info|close|colours TITLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  Window w = find(d, DefaultRootWindow(d), argv[2], 3);
  if (!w) {
    XCloseDisplay(d);
    return 1;
  }
  if (strcmp(argv[1], "info") == 0) {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    XSizeHints hints;
    long supplied = 0;
    int min_w = 0, min_h = 0;
    if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize)) {
      min_w = hints.min_width;
      min_h = hints.min_height;
    }
    // WM_CLASS, which a desktop entry's StartupWMClass names (plain names: printed as they are).
    XClassHint cls = {NULL, NULL};
    XGetClassHint(d, w, &cls);
    printf("{\"id\": %lu, \"width\": %d, \"height\": %d, \"mapped\": %s, \"pid\": %ld, \"min_width\": %d, "
           "\"min_height\": %d, \"class\": [\"%s\", \"%s\"]}\n",
           (unsigned long)w, a.width, a.height, a.map_state == IsViewable ? "true" : "false", owner_pid(d, w), min_w,
           min_h, cls.res_name ? cls.res_name : "", cls.res_class ? cls.res_class : "");
    if (cls.res_name) XFree(cls.res_name);
    if (cls.res_class) XFree(cls.res_class);
  } else if (strcmp(argv[1], "colours") == 0) {
    int status = print_colours(d, w);
    XCloseDisplay(d);
    return status;
  } else if (strcmp(argv[1], "close") == 0) {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
  } else {
    XCloseDisplay(d);
    return 2;
  }
  XCloseDisplay(d);
  return 0;
}
