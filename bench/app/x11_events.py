"""A small Xlib client through ctypes, for benchmarks that time what a window manager and an
application do on the X server: it asks for a window's minimize itself (no helper process
started in the timed part) and reads the events of another window as they arrive."""
import ctypes
import ctypes.util
import select
import time

_x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XDefaultRootWindow.restype = ctypes.c_ulong
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XInternAtom.restype = ctypes.c_ulong
_x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
_x.XIconifyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
_x.XDefaultScreen.argtypes = [ctypes.c_void_p]
_x.XFlush.argtypes = [ctypes.c_void_p]
_x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x.XPending.argtypes = [ctypes.c_void_p]
_x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_x.XConnectionNumber.argtypes = [ctypes.c_void_p]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x.XFree.argtypes = [ctypes.c_void_p]
_x.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]

MAP_NOTIFY, PROPERTY_NOTIFY = 19, 28
STRUCTURE_NOTIFY_MASK, PROPERTY_CHANGE_MASK = 1 << 17, 1 << 22
XA_ATOM = 4


class Connection:
    def __init__(self, display):
        self.display = _x.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError(f"cannot open display {display}")
        self.state = _x.XInternAtom(self.display, b"_NET_WM_STATE", 0)
        self.above = _x.XInternAtom(self.display, b"_NET_WM_STATE_ABOVE", 0)
        self.wm_state = _x.XInternAtom(self.display, b"WM_STATE", 0)

    def close(self):
        _x.XCloseDisplay(self.display)

    def watch(self, window):
        """Map and property events of `window` from now on."""
        _x.XSelectInput(self.display, int(window, 0), STRUCTURE_NOTIFY_MASK | PROPERTY_CHANGE_MASK)
        _x.XSync(self.display, 1)

    def minimize(self, window):
        _x.XIconifyWindow(self.display, int(window, 0), _x.XDefaultScreen(self.display))
        _x.XFlush(self.display)

    def kept_above(self, window):
        kind, size, count, rest = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        if _x.XGetWindowProperty(self.display, int(window, 0), self.state, 0, 64, 0, XA_ATOM, ctypes.byref(kind),
                                 ctypes.byref(size), ctypes.byref(count), ctypes.byref(rest), ctypes.byref(data)):
            return False
        if not data.value:
            return False
        atoms = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[:count.value]
        _x.XFree(data)
        return self.above in atoms

    def wait_shown(self, panel, main, timeout=10.0):
        """Times (time.monotonic()) at which the window manager marked `main` minimized (its
        WM_STATE changed), then `panel` was mapped, then kept above. Both windows watched."""
        times = {}
        deadline = time.monotonic() + timeout
        event = ctypes.create_string_buffer(192)  # sizeof(XEvent)
        while "above" not in times and time.monotonic() < deadline:
            if not _x.XPending(self.display):
                select.select([_x.XConnectionNumber(self.display)], [], [], max(0.0, deadline - time.monotonic()))
                continue
            _x.XNextEvent(self.display, event)
            now = time.monotonic()
            kind = int.from_bytes(event.raw[0:4], "little")
            window, atom = (int.from_bytes(event.raw[offset:offset + 8], "little") for offset in (32, 40))
            if kind == PROPERTY_NOTIFY and window == int(main, 0) and atom == self.wm_state:
                times.setdefault("minimized", now)
            if kind == MAP_NOTIFY and window == int(panel, 0):
                times.setdefault("mapped", now)
            if "mapped" in times and window == int(panel, 0) and self.kept_above(panel):
                times["above"] = now
        return times
