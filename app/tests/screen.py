"""What a person sees on a test display: the screen's pixels, read with Xlib's GetImage on the
root window, and whether a window shows its own content there.

Not `xwd -root`: on a screen that holds 32-bit (ARGB) windows, as GTK 4 makes them, under its
24-bit root, xwd reads each visual's part of the screen from one window of that visual. A 32-bit
window keeps pixels of its own, which the X server composites onto the screen, so a GTK window
lying wholly within another comes out of xwd as the window beneath it, though the screen shows
it. GetImage on the root reads the screen itself."""
import array
import collections
import ctypes
import sys
import time
from dataclasses import dataclass

_xlib = ctypes.cdll.LoadLibrary("libX11.so.6")


class _XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, as far as they are read here.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_xlib.XOpenDisplay.restype = ctypes.c_void_p
_xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
_xlib.XDefaultRootWindow.restype = ctypes.c_ulong
_xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_xlib.XGetImage.restype = ctypes.POINTER(_XImage)
_xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                            ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_xlib.XFree.argtypes = [ctypes.c_void_p]
_xlib.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong)] + \
    [ctypes.POINTER(ctypes.c_int)] * 2 + [ctypes.POINTER(ctypes.c_uint)] * 4
_xlib.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                        ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                        ctypes.POINTER(ctypes.c_ulong)]
_xlib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XWindowAttributes)]
_xlib.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
# A window that goes away between two requests is an X error, which by default ends the process:
# here the request's answer is empty instead.
_ignore_errors = _ERROR_HANDLER(lambda display, event: 0)
_xlib.XSetErrorHandler(_ignore_errors)
_ZPIXMAP = 2
_IS_VIEWABLE = 2
_connections = {}


def _connection(display):
    if display not in _connections:
        connection = _xlib.XOpenDisplay(display.encode())
        if not connection:
            raise RuntimeError(f"cannot open display {display}")
        _connections[display] = connection
    return _connections[display]


@dataclass
class Picture:
    """Pixels as 0xRRGGBB, row by row."""
    width: int
    height: int
    pixels: array.array

    def pixel(self, x, y):
        return self.pixels[y * self.width + x] & 0xFFFFFF


def _capture(display, drawable, x, y, width, height):
    connection = _connection(display)
    image = _xlib.XGetImage(connection, drawable, x, y, width, height, 0xFFFFFFFF, _ZPIXMAP)
    if not image:
        return None
    try:
        found = image.contents
        # Both the 24-bit screen and 32-bit windows come as 32 bits a pixel, in this machine's order.
        assert found.bits_per_pixel == 32 and found.byte_order == (0 if sys.byteorder == "little" else 1), \
            (found.bits_per_pixel, found.byte_order)
        raw = ctypes.string_at(found.data, found.bytes_per_line * height)
        pixels = array.array("I")
        if found.bytes_per_line == 4 * width:
            pixels.frombytes(raw)
        else:
            for row in range(height):
                pixels.frombytes(raw[row * found.bytes_per_line:row * found.bytes_per_line + 4 * width])
        return Picture(width, height, pixels)
    finally:  # XDestroyImage is a macro: what it frees
        _xlib.XFree(image.contents.data)
        _xlib.XFree(image)


def screen(display, box=None):
    """What the screen shows, in `box` (x, y, width, height) or whole."""
    root = _xlib.XDefaultRootWindow(_connection(display))
    if box is None:
        box = client_box(display, root)
    return _capture(display, root, *box)


def client_box(display, window):
    """The window's area on the screen: x, y, width, height; None once it is gone."""
    connection = _connection(display)
    root, child = ctypes.c_ulong(), ctypes.c_ulong()
    x, y, left, top = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    width, height, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
    if not _xlib.XGetGeometry(connection, int(window), ctypes.byref(root), ctypes.byref(x), ctypes.byref(y),
                              ctypes.byref(width), ctypes.byref(height), ctypes.byref(border), ctypes.byref(depth)):
        return None
    if not _xlib.XTranslateCoordinates(connection, int(window), root.value, 0, 0, ctypes.byref(left),
                                       ctypes.byref(top), ctypes.byref(child)):
        return None
    return left.value, top.value, width.value, height.value


@dataclass
class Showing:
    """How far the screen, in a window's area, shows what the window drew (`own`, a share of the
    pixels looked at) and differs from what lay there before (`changed`)."""
    own: float
    changed: float
    box: tuple

    def shown(self):
        # The screen must have changed too: a new window that has not drawn yet reads back as
        # what lay beneath it. A few pixels may differ from the window's own: a caret that
        # blinks between the two readings, the pointer.
        return self.own >= 0.97 and self.changed >= 0.5


def showing(display, window, before, part=None, step=4):
    """The screen in the window's client area (or in `part` of it: x, y, width, height in the
    window), against the window's own pixels and against `before`, the whole `screen()` taken
    before the window (or part) was shown, where something of other colours lay. Only what lies
    on the screen counts."""
    box = client_box(display, window)
    if box is None:
        return Showing(0.0, 0.0, None)
    left, top, width, height = box
    x, y, width, height = part or (0, 0, width, height)
    # Clipped to the screen.
    x0, y0 = max(x, -left), max(y, -top)
    x1, y1 = min(x + width, before.width - left), min(y + height, before.height - top)
    if x1 <= x0 or y1 <= y0:
        return Showing(0.0, 0.0, box)
    own = _capture(display, int(window), x0, y0, x1 - x0, y1 - y0)
    shown = screen(display, (left + x0, top + y0, x1 - x0, y1 - y0))
    if own is None or shown is None:
        return Showing(0.0, 0.0, box)
    looked = same = changed = 0
    for row in range(0, shown.height, step):
        for column in range(0, shown.width, step):
            looked += 1
            pixel = shown.pixel(column, row)
            same += pixel == own.pixel(column, row)
            changed += pixel != before.pixel(left + x0 + column, top + y0 + row)
    return Showing(same / looked, changed / looked, (left + x0, top + y0, x1 - x0, y1 - y0))


def wait_shown(display, window, before, part=None, timeout=60.0):
    """Looks until the window shows its content on the screen or `timeout` seconds have passed
    (a busy machine paints late): the last look."""
    deadline = time.monotonic() + timeout
    while True:
        found = showing(display, window, before, part)
        if found.shown() or time.monotonic() > deadline:
            return found
        time.sleep(0.1)


def viewable(display, window):
    """Whether the window and every window around it are mapped: whether it is on the screen."""
    attributes = _XWindowAttributes()
    return bool(_xlib.XGetWindowAttributes(_connection(display), int(window), ctypes.byref(attributes))) and \
        attributes.map_state == _IS_VIEWABLE


@dataclass
class Look:
    """One look at the screen in a window's client area: where that was, and how many of the
    pixels looked at (one in `step` each way) had each colour."""
    box: tuple
    colours: collections.Counter


def watch_first_frames(display, find_window, done, step=8, timeout=120.0):
    """What the screen shows in a new window's client area, look after look, from the moment the
    window (find_window() gives it once it exists) is on the screen until done(looks) is true:
    the looks, the first one taken as the window was first seen viewable."""
    deadline = time.monotonic() + timeout
    window, looks = None, []
    while time.monotonic() < deadline and not done(looks):
        window = window or find_window()
        if window is None or not viewable(display, window):
            time.sleep(0.002)
            continue
        box = client_box(display, window)
        shown = box and screen(display, box)
        if shown and viewable(display, window):  # still there as the picture was taken
            colours = collections.Counter(shown.pixel(x, y) for y in range(0, shown.height, step)
                                          for x in range(0, shown.width, step))
            looks.append(Look(box, colours))
    return looks


def text_runs(picture, is_text, gap):
    """Where `picture` has runs of text along a line: the (start, end) spans of the columns that
    hold a pixel for which is_text(pixel) holds, runs apart by fewer than `gap` empty columns
    joined into one (the letters and words of one label)."""
    columns = [any(is_text(picture.pixel(x, y)) for y in range(picture.height)) for x in range(picture.width)]
    runs = []
    for x, inked in enumerate(columns):
        if not inked:
            continue
        if runs and x - runs[-1][1] <= gap:
            runs[-1][1] = x + 1
        else:
            runs.append([x, x + 1])
    return [tuple(run) for run in runs]

