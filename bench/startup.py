#!/usr/bin/env python3
"""Start-up of the window: from launch to the server listening, the window mapped and the
card painted, the median of several launches; started by bench/startup.sh on its own X server.

The X server is watched from outside, as a user would see it: the first top-level window
mapped after the launch, then the middle row of that window read back until the card's
colour covers part of it. Every launch has a fresh, empty home; every process it starts is
ended on exit; the only traffic is a connection attempt to the proxy on 127.0.0.1.
"""

import atexit
import ctypes
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

LAUNCHES = int(os.environ.get("STARTUP_LAUNCHES", "5"))
LIMIT_SECONDS = 30.0
POLL_SECONDS = 0.002
# --card-bg, the card's background; the window is otherwise gold or blank.
CARD_RGB = (0xFB, 0xFA, 0xF8)
CARD_PIXELS = 100

STARTED = []


def cleanup():
    for p in STARTED:
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    STARTED.clear()


atexit.register(cleanup)
signal.signal(signal.SIGTERM, lambda signum, _frame: sys.exit(128 + signum))


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int),
        ("data", ctypes.POINTER(ctypes.c_ubyte)),
        ("byte_order", ctypes.c_int),
        ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int),
        ("bitmap_pad", ctypes.c_int),
        ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int),
    ]


class X:
    """The few Xlib calls needed, through ctypes."""

    SUBSTRUCTURE_NOTIFY = 1 << 19
    MAP_NOTIFY = 19
    Z_PIXMAP = 2
    ALL_PLANES = ctypes.c_ulong(-1).value

    def __init__(self):
        lib = ctypes.CDLL("libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        lib.XPending.argtypes = [ctypes.c_void_p]
        lib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        lib.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        lib.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                              ctypes.c_int, ctypes.c_int] + [ctypes.c_void_p] * 3
        lib.XGetImage.restype = ctypes.POINTER(XImage)
        lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        lib.XFree.argtypes = [ctypes.c_void_p]
        lib.XFlush.argtypes = [ctypes.c_void_p]
        self.lib = lib
        self.display = lib.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("startup: cannot open the X display")
        self.root = lib.XDefaultRootWindow(self.display)
        lib.XSelectInput(self.display, self.root, self.SUBSTRUCTURE_NOTIFY)
        lib.XFlush(self.display)

    def mapped_windows(self):
        """Top-level windows mapped since the last call (override-redirect ones left out)."""
        found = []
        event = (ctypes.c_long * 24)()
        while self.lib.XPending(self.display):
            self.lib.XNextEvent(self.display, event)
            # XMapEvent: type, serial, send_event, display, event, window, override_redirect
            kind = ctypes.c_int.from_buffer(event).value
            override_redirect = ctypes.c_int.from_buffer(event, 48).value
            if kind == self.MAP_NOTIFY and not override_redirect:
                found.append(ctypes.c_ulong(event[5]).value)
        return found

    def frame(self, window):
        root, x, y = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        width, height, border, depth = (ctypes.c_uint() for _ in range(4))
        self.lib.XGetGeometry(self.display, window, ctypes.byref(root), ctypes.byref(x),
                              ctypes.byref(y), ctypes.byref(width), ctypes.byref(height),
                              ctypes.byref(border), ctypes.byref(depth))
        child = ctypes.c_ulong()
        self.lib.XTranslateCoordinates(self.display, window, self.root, 0, 0, ctypes.byref(x),
                                       ctypes.byref(y), ctypes.byref(child))
        return x.value, y.value, width.value, height.value

    def card_pixels(self, frame):
        """How many pixels of the window's middle row have the card's colour."""
        x, y, width, height = frame
        image = self.lib.XGetImage(self.display, self.root, x, y + height // 2, width, 1,
                                   self.ALL_PLANES, self.Z_PIXMAP)
        if not image:
            return 0
        try:
            img = image.contents
            if img.bits_per_pixel != 32:
                raise SystemExit("startup: needs a 24-bit screen")
            row = ctypes.string_at(img.data, width * 4)
            blue, green, red = CARD_RGB[2], CARD_RGB[1], CARD_RGB[0]
            return sum(1 for i in range(0, len(row), 4)
                       if row[i] == blue and row[i + 1] == green and row[i + 2] == red)
        finally:
            self.lib.XFree(img.data)
            self.lib.XFree(image)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.05):
            return True
    except OSError:
        return False


def launch_once(x, exe):
    home = tempfile.mkdtemp(prefix="quibel-startup-")
    port = free_port()
    env = dict(os.environ)
    env.pop("WAYLAND_DISPLAY", None)
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "QUIBEL_PROXY_PORT": str(port),
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
    })
    x.mapped_windows()  # forget anything from before
    seen = {}
    window = None
    start = time.monotonic()
    app = subprocess.Popen([exe], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    STARTED.append(app)
    try:
        while len(seen) < 3:
            now = time.monotonic() - start
            if now > LIMIT_SECONDS:
                raise SystemExit(f"startup: gave up after {LIMIT_SECONDS:.0f} s, saw {seen}")
            if app.poll() is not None:
                raise SystemExit(f"startup: the application ended with {app.returncode}")
            if "listening" not in seen and listening(port):
                seen["listening"] = now
            if window is None:
                mapped = x.mapped_windows()
                if mapped:
                    window = mapped[0]
                    seen["mapped"] = now
            if window is not None and "painted" not in seen:
                if x.card_pixels(x.frame(window)) >= CARD_PIXELS:
                    seen["painted"] = now
            time.sleep(POLL_SECONDS)
    finally:
        app.terminate()
        try:
            app.wait(10)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()
        STARTED.remove(app)
        shutil.rmtree(home, ignore_errors=True)
    return seen


def main():
    # Several executables (say, before and after a change) take turns, so that a busy moment
    # of the machine weighs on each of them alike.
    exes = sys.argv[1:]
    if not exes:
        raise SystemExit("usage: startup.py quibel-proxy [another quibel-proxy ...]")
    x = X()
    rows = {exe: [] for exe in exes}
    for i in range(LAUNCHES):
        for exe in exes:
            seen = launch_once(x, exe)
            rows[exe].append(seen)
            print(f"launch {i + 1} of {exe}: server listening {seen['listening'] * 1000:.0f} ms, "
                  f"window mapped {seen['mapped'] * 1000:.0f} ms, "
                  f"card painted {seen['painted'] * 1000:.0f} ms", file=sys.stderr, flush=True)
    print(f"| from launch, median of {LAUNCHES} | " + " | ".join(exes) + " |")
    print("|---|" + "---:|" * len(exes))
    for key, name in [("listening", "server listening"), ("mapped", "window mapped"),
                      ("painted", "card painted")]:
        cells = [f"{statistics.median(r[key] for r in rows[exe]) * 1000:,.0f} ms" for exe in exes]
        print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
