/* vantrel-test-window: one X11 top-level window for tests.
 *
 * It has exactly the title, class, size, position, window type and properties asked for, is
 * painted with the pattern of test_pattern.h, and logs every input event it receives, one
 * flushed line each, window-relative coordinates:
 *
 *   motion X Y state=0xS              button_press B X Y state=0xS
 *   button_release B X Y state=0xS    key_press KEYSYM state=0xS
 *   key_release KEYSYM state=0xS      focus_in / focus_out
 *   map / unmap / configure X Y W H   mapping_notify
 *   done COMMAND                      (after a control command has been carried out)
 *
 * Input events of the popup window (see the popup command) have "popup " in front.
 *
 * KEYSYM is the name of the key's unshifted keysym ("a", "Return", "KP_0"); S is the core
 * modifier and button state before the event (Shift 0x1, Control 0x4, Mod1 0x8, Mod4 0x40,
 * Button1 0x100, Button2 0x200, Button3 0x400).
 *
 * With --animate FPS it repaints the whole window FPS times a second with the pattern moved by a
 * few pixels each time (every frame differs everywhere, like real motion); with --clock it also
 * paints, at each repaint, the wall clock (ms since the epoch) into a strip at the top left that
 * survives JPEG compression (see clock_strip.h). Without --animate the window only repaints on
 * Expose. With --text it paints the text pattern (coloured block letters on white,
 * test_pattern.h) instead of the gradients.
 *
 * Once mapped and painted (or created, with --unmapped) it prints "ready 0x<window id>" on
 * standard output. Commands, one per line, come through the --control FIFO:
 *   raise | lower | map | unmap | iconify | focus | move X Y | resize W H | title TEXT |
 *   seed N (paint the pattern with another seed) |
 *   popup X Y W H (map an override-redirect window of this client there, like a menu) |
 *   sync (log every event the server sent before it) | destroy
 */
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "clock_strip.h"
#include "test_pattern.h"

struct options {
  const char *title;         /* _NET_WM_NAME and WM_NAME */
  const char *latin1_title;  /* only WM_NAME, as STRING */
  const char *instance, *class_name;
  int no_class, no_pid, override_redirect, unmapped;
  const char *type, *state;
  unsigned long transient_for;
  int x, y;
  unsigned width, height, border;
  unsigned seed;
  unsigned animate_fps; /* 0: still */
  int clock;
  int text; /* the text pattern instead of the gradients */
  const char *log_path, *control_path;
};

static Display *dpy;
static Window win;
static Window popup;
static XImage *image;
static unsigned img_w, img_h;
static struct options opt;
static FILE *event_log;
static int xkb_event_base = -1;
static Atom delete_window;
static int mapped, painted;
static unsigned frame_number; /* animation frames painted so far */

static void usage(void) {
  fputs("usage: vantrel-test-window [--title T | --latin1-title T] [--class INSTANCE,CLASS | --no-class]\n"
        "  [--size WxH] [--pos X,Y] [--border N] [--seed N] [--type NAME] [--state NAME] [--no-pid]\n"
        "  [--override-redirect] [--transient-for WINDOW] [--unmapped] [--log FILE] [--control FIFO]\n"
        "  [--animate FPS [--clock]] [--text]\n",
        stderr);
  exit(2);
}

static void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void log_line(const char *format, ...) {
  if (event_log == NULL) return;
  va_list args;
  va_start(args, format);
  vfprintf(event_log, format, args);
  va_end(args);
  fputc('\n', event_log);
  fflush(event_log);
}

static int on_x_error(Display *d, XErrorEvent *e) {
  char text[128];
  XGetErrorText(d, e->error_code, text, sizeof text);
  fprintf(stderr, "vantrel-test-window: X error %s (request %d)\n", text, e->request_code);
  return 0;
}

static Atom atom(const char *name) { return XInternAtom(dpy, name, False); }

/* UTF-8 to ISO 8859-1; characters beyond U+00FF become '?'. */
static char *to_latin1(const char *utf8) {
  char *out = malloc(strlen(utf8) + 1);
  size_t n = 0;
  for (const unsigned char *p = (const unsigned char *)utf8; *p;) {
    if (*p < 0x80) {
      out[n++] = (char)*p++;
    } else if ((*p & 0xe0) == 0xc0 && p[1]) {
      unsigned cp = ((p[0] & 0x1fu) << 6) | (p[1] & 0x3fu);
      out[n++] = cp <= 0xff ? (char)cp : '?';
      p += 2;
    } else {
      out[n++] = '?';
      p++;
      while ((*p & 0xc0) == 0x80) p++;
    }
  }
  out[n] = '\0';
  return out;
}

/* PROPERTY = the atom PROPERTY_VALUE, for example _NET_WM_WINDOW_TYPE = _NET_WM_WINDOW_TYPE_DIALOG. */
static void set_atom_property(const char *property, const char *value) {
  char name[160];
  snprintf(name, sizeof name, "%s_%s", property, value);
  for (char *p = name; *p; ++p) *p = (char)(*p >= 'a' && *p <= 'z' ? *p - 'a' + 'A' : *p);
  const Atom a = atom(name);
  XChangeProperty(dpy, win, atom(property), XA_ATOM, 32, PropModeReplace, (const unsigned char *)&a, 1);
}

static void set_title(const char *title) {
  XChangeProperty(dpy, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                  (const unsigned char *)title, (int)strlen(title));
  char *latin1 = to_latin1(title);
  XChangeProperty(dpy, win, XA_WM_NAME, XA_STRING, 8, PropModeReplace, (unsigned char *)latin1, (int)strlen(latin1));
  free(latin1);
}

/* The pattern moved by the animation's offset (none while still). */
static void fill_pattern(uint32_t *data, unsigned w, unsigned h) {
  const unsigned dx = frame_number * 5u, dy = frame_number * 3u;
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      data[(size_t)y * w + x] = opt.text ? vantrel_text_pattern(x + dx, y + dy, opt.seed)
                                         : vantrel_test_pattern(x + dx, y + dy, opt.seed);
    }
}

static uint64_t wall_clock_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

static void make_image(unsigned w, unsigned h) {
  if (image != NULL) XDestroyImage(image);
  const int screen = DefaultScreen(dpy);
  uint32_t *data = malloc((size_t)w * h * 4);
  fill_pattern(data, w, h);
  image = XCreateImage(dpy, DefaultVisual(dpy, screen), (unsigned)DefaultDepth(dpy, screen), ZPixmap, 0, (char *)data,
                       w, h, 32, 0);
  /* The pixels were written as native 32-bit words. */
  const uint32_t one = 1;
  image->byte_order = *(const uint8_t *)&one ? LSBFirst : MSBFirst;
  img_w = w;
  img_h = h;
}

static void paint(int x, int y, unsigned w, unsigned h) {
  static GC gc;
  if (gc == NULL) gc = XCreateGC(dpy, win, 0, NULL);
  XPutImage(dpy, win, gc, image, x, y, x, y, w, h);
}

/* The next animation frame: the pattern moved on, the clock strip (with --clock) stamped just
 * before the image goes to the server. */
static void paint_next_frame(void) {
  ++frame_number;
  uint32_t *data = (uint32_t *)image->data;
  fill_pattern(data, img_w, img_h);
  if (opt.clock) vantrel_clock_strip_paint(data, img_w, img_h, wall_clock_ms());
  paint(0, 0, img_w, img_h);
  /* One frame at a time: the server has the frame before the next is made. */
  XSync(dpy, False);
}

static int64_t monotonic_us(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

static const char *keysym_name(XKeyEvent *e) {
  /* XLookupKeysym applies keymap changes still pending in Xlib first (XkbKeycodeToKeysym does
   * not), so a key bound just before it was pressed is seen with its new keysym. */
  KeySym sym = XLookupKeysym(e, 0);
  const char *name = XKeysymToString(sym);
  return name ? name : "NoSymbol";
}

static const char *from_popup(const XEvent *e) { return popup != 0 && e->xany.window == popup ? "popup " : ""; }

static void send_active_window_request(void) {
  XEvent e;
  memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = win;
  e.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2; /* from a pager: honoured at once */
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

/* Paints, logs and keeps track of one event. */
static void handle_event(XEvent *e) {
  switch (e->type) {
    case Expose:
      paint(e->xexpose.x, e->xexpose.y, (unsigned)e->xexpose.width, (unsigned)e->xexpose.height);
      if (e->xexpose.count == 0) painted = 1;
      break;
    case MapNotify:
      mapped = 1;
      log_line("map");
      break;
    case UnmapNotify:
      log_line("unmap");
      break;
    case ConfigureNotify:
      if ((unsigned)e->xconfigure.width != img_w || (unsigned)e->xconfigure.height != img_h) {
        make_image((unsigned)e->xconfigure.width, (unsigned)e->xconfigure.height);
        paint(0, 0, img_w, img_h);
      }
      log_line("configure %d %d %d %d", e->xconfigure.x, e->xconfigure.y, e->xconfigure.width, e->xconfigure.height);
      break;
    case MotionNotify:
      log_line("%smotion %d %d state=0x%x", from_popup(e), e->xmotion.x, e->xmotion.y, e->xmotion.state);
      break;
    case ButtonPress:
    case ButtonRelease:
      log_line("%s%s %u %d %d state=0x%x", from_popup(e), e->type == ButtonPress ? "button_press" : "button_release",
               e->xbutton.button, e->xbutton.x, e->xbutton.y, e->xbutton.state);
      break;
    case KeyPress:
    case KeyRelease:
      log_line("%s%s %s state=0x%x", from_popup(e), e->type == KeyPress ? "key_press" : "key_release",
               keysym_name(&e->xkey), e->xkey.state);
      break;
    case FocusIn:
      log_line("focus_in");
      break;
    case FocusOut:
      log_line("focus_out");
      break;
    case MappingNotify:
      XRefreshKeyboardMapping(&e->xmapping);
      log_line("mapping_notify");
      break;
    case ClientMessage:
      if ((Atom)e->xclient.data.l[0] == delete_window) exit(0);
      break;
    default:
      if (e->type == xkb_event_base && ((XkbEvent *)e)->any.xkb_type == XkbMapNotify) {
        XkbRefreshKeyboardMapping(&((XkbEvent *)e)->map);
        log_line("mapping_notify");
      }
      break;
  }
}

/* Handles every event the server has sent so far: afterwards the log holds all input that
 * reached the window before this call. */
static void handle_pending_events(void) {
  XSync(dpy, False);
  while (XPending(dpy) > 0) {
    XEvent e;
    XNextEvent(dpy, &e);
    handle_event(&e);
  }
}

static void run_command(char *line) {
  int a, b, c, d;
  if (strcmp(line, "raise") == 0) {
    XRaiseWindow(dpy, win);
  } else if (strcmp(line, "lower") == 0) {
    XLowerWindow(dpy, win);
  } else if (strcmp(line, "map") == 0) {
    XMapWindow(dpy, win);
  } else if (strcmp(line, "unmap") == 0) {
    XUnmapWindow(dpy, win);
  } else if (strcmp(line, "iconify") == 0) {
    XIconifyWindow(dpy, win, DefaultScreen(dpy));
  } else if (strcmp(line, "focus") == 0) {
    send_active_window_request();
    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
  } else if (sscanf(line, "move %d %d", &a, &b) == 2) {
    XMoveWindow(dpy, win, a, b);
  } else if (sscanf(line, "resize %d %d", &a, &b) == 2) {
    XResizeWindow(dpy, win, (unsigned)a, (unsigned)b);
  } else if (sscanf(line, "popup %d %d %d %d", &a, &b, &c, &d) == 4) {
    XSetWindowAttributes attributes;
    attributes.override_redirect = True;
    attributes.background_pixel = WhitePixel(dpy, DefaultScreen(dpy));
    attributes.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
    popup = XCreateWindow(dpy, DefaultRootWindow(dpy), a, b, (unsigned)c, (unsigned)d, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XMapRaised(dpy, popup);
  } else if (sscanf(line, "seed %d", &a) == 1) {
    opt.seed = (unsigned)a;
    make_image(img_w, img_h);
    paint(0, 0, img_w, img_h);
  } else if (strncmp(line, "title ", 6) == 0) {
    set_title(line + 6);
  } else if (strcmp(line, "sync") == 0) {
    handle_pending_events();
  } else if (strcmp(line, "destroy") == 0) {
    XDestroyWindow(dpy, win);
    XSync(dpy, False);
    log_line("done destroy");
    exit(0);
  } else {
    fprintf(stderr, "vantrel-test-window: unknown command %s\n", line);
    return;
  }
  XSync(dpy, False);
  log_line("done %s", line);
}

static void read_commands(int fd) {
  static char buffer[4096];
  static size_t used;
  ssize_t n = read(fd, buffer + used, sizeof buffer - 1 - used);
  if (n <= 0) return;
  used += (size_t)n;
  char *start = buffer;
  char *newline;
  while ((newline = memchr(start, '\n', used - (size_t)(start - buffer))) != NULL) {
    *newline = '\0';
    run_command(start);
    start = newline + 1;
  }
  used -= (size_t)(start - buffer);
  memmove(buffer, start, used);
}

static void parse(int argc, char **argv) {
  opt.instance = "vantrel-test-window";
  opt.class_name = "VantrelTestWindow";
  opt.width = 320;
  opt.height = 240;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : NULL;
#define TAKES_VALUE \
  if (v == NULL) usage(); \
  ++i;
    if (strcmp(a, "--title") == 0) { TAKES_VALUE opt.title = v; }
    else if (strcmp(a, "--latin1-title") == 0) { TAKES_VALUE opt.latin1_title = v; }
    else if (strcmp(a, "--class") == 0) {
      TAKES_VALUE
      char *copy = strdup(v);
      char *comma = strchr(copy, ',');
      if (comma == NULL) usage();
      *comma = '\0';
      opt.instance = copy;
      opt.class_name = comma + 1;
    }
    else if (strcmp(a, "--no-class") == 0) opt.no_class = 1;
    else if (strcmp(a, "--no-pid") == 0) opt.no_pid = 1;
    else if (strcmp(a, "--override-redirect") == 0) opt.override_redirect = 1;
    else if (strcmp(a, "--unmapped") == 0) opt.unmapped = 1;
    else if (strcmp(a, "--type") == 0) { TAKES_VALUE opt.type = v; }
    else if (strcmp(a, "--state") == 0) { TAKES_VALUE opt.state = v; }
    else if (strcmp(a, "--transient-for") == 0) { TAKES_VALUE opt.transient_for = strtoul(v, NULL, 0); }
    else if (strcmp(a, "--size") == 0) { TAKES_VALUE if (sscanf(v, "%ux%u", &opt.width, &opt.height) != 2) usage(); }
    else if (strcmp(a, "--pos") == 0) { TAKES_VALUE if (sscanf(v, "%d,%d", &opt.x, &opt.y) != 2) usage(); }
    else if (strcmp(a, "--border") == 0) { TAKES_VALUE opt.border = (unsigned)atoi(v); }
    else if (strcmp(a, "--seed") == 0) { TAKES_VALUE opt.seed = (unsigned)atoi(v); }
    else if (strcmp(a, "--log") == 0) { TAKES_VALUE opt.log_path = v; }
    else if (strcmp(a, "--control") == 0) { TAKES_VALUE opt.control_path = v; }
    else if (strcmp(a, "--animate") == 0) { TAKES_VALUE opt.animate_fps = (unsigned)atoi(v); if (opt.animate_fps == 0) usage(); }
    else if (strcmp(a, "--clock") == 0) opt.clock = 1;
    else if (strcmp(a, "--text") == 0) opt.text = 1;
    else usage();
#undef TAKES_VALUE
  }
}

int main(int argc, char **argv) {
  parse(argc, argv);
  if (opt.log_path != NULL && (event_log = fopen(opt.log_path, "a")) == NULL) {
    perror(opt.log_path);
    return 1;
  }
  int control = -1;
  /* Opened read-write so that the pipe never reports end of file between writers. */
  if (opt.control_path != NULL && (control = open(opt.control_path, O_RDWR | O_NONBLOCK)) < 0) {
    perror(opt.control_path);
    return 1;
  }
  dpy = XOpenDisplay(NULL);
  if (dpy == NULL) {
    fputs("vantrel-test-window: cannot open display\n", stderr);
    return 1;
  }
  XSetErrorHandler(on_x_error);
  /* Keymap changes (a keycode bound to a new keysym by an input injector) arrive as XKB
   * events, as in every XKB-aware toolkit; Xlib alone may learn of them too late. */
  int xkb_opcode, xkb_error, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (XkbQueryExtension(dpy, &xkb_opcode, &xkb_event_base, &xkb_error, &xkb_major, &xkb_minor)) {
    XkbSelectEvents(dpy, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
  }
  const int screen = DefaultScreen(dpy);

  XSetWindowAttributes attributes;
  attributes.override_redirect = opt.override_redirect ? True : False;
  attributes.background_pixel = BlackPixel(dpy, screen);
  attributes.border_pixel = WhitePixel(dpy, screen);
  attributes.event_mask = ExposureMask | PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                          KeyReleaseMask | FocusChangeMask | StructureNotifyMask;
  win = XCreateWindow(dpy, RootWindow(dpy, screen), opt.x, opt.y, opt.width, opt.height, opt.border, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask,
                      &attributes);

  XSizeHints *size = XAllocSizeHints();
  size->flags = USPosition | USSize | PPosition | PSize;
  size->x = opt.x;
  size->y = opt.y;
  size->width = (int)opt.width;
  size->height = (int)opt.height;
  XWMHints *hints = XAllocWMHints();
  hints->flags = InputHint | StateHint;
  hints->input = True;
  hints->initial_state = NormalState;
  XClassHint *class_hint = XAllocClassHint();
  class_hint->res_name = (char *)opt.instance;
  class_hint->res_class = (char *)opt.class_name;
  XSetWMProperties(dpy, win, NULL, NULL, argv, argc, size, hints, opt.no_class ? NULL : class_hint);

  if (opt.title != NULL) set_title(opt.title);
  if (opt.latin1_title != NULL) {
    char *latin1 = to_latin1(opt.latin1_title);
    XChangeProperty(dpy, win, XA_WM_NAME, XA_STRING, 8, PropModeReplace, (unsigned char *)latin1, (int)strlen(latin1));
    free(latin1);
  }
  if (!opt.no_pid) {
    const unsigned long pid = (unsigned long)getpid();
    XChangeProperty(dpy, win, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace, (const unsigned char *)&pid, 1);
  }
  if (opt.type != NULL) set_atom_property("_NET_WM_WINDOW_TYPE", opt.type);
  if (opt.transient_for != 0) XSetTransientForHint(dpy, win, (Window)opt.transient_for);
  /* Set by the window itself, as a window manager would (one that runs replaces it). */
  if (opt.state != NULL) set_atom_property("_NET_WM_STATE", opt.state);
  delete_window = atom("WM_DELETE_WINDOW");
  XSetWMProtocols(dpy, win, &delete_window, 1);

  make_image(opt.width, opt.height);
  if (opt.unmapped) {
    XSync(dpy, False);
    printf("ready 0x%lx\n", win);
    fflush(stdout);
  } else {
    XMapWindow(dpy, win);
  }

  int announced = opt.unmapped;
  struct pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {control, POLLIN, 0}};
  const int64_t frame_interval_us = opt.animate_fps > 0 ? 1000000 / (int64_t)opt.animate_fps : 0;
  int64_t next_frame_us = monotonic_us();
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      handle_event(&e);
    }
    if (mapped && painted && !announced) {
      XSync(dpy, False);
      printf("ready 0x%lx\n", win);
      fflush(stdout);
      announced = 1;
    }
    int timeout_ms = -1;
    if (frame_interval_us > 0 && announced && mapped) {
      int64_t now = monotonic_us();
      if (now >= next_frame_us) {
        paint_next_frame();
        next_frame_us += frame_interval_us;
        /* A frame that came too late is not made up for: the rate drops, no burst follows. */
        now = monotonic_us();
        if (next_frame_us < now) next_frame_us = now + frame_interval_us;
      }
      timeout_ms = (int)((next_frame_us - now + 999) / 1000);
    }
    if (XPending(dpy) > 0) continue;
    if (poll(fds, control >= 0 ? 2 : 1, timeout_ms) < 0 && errno != EINTR) return 1;
    if (control >= 0 && (fds[1].revents & POLLIN)) read_commands(control);
  }
}
