#!/usr/bin/python3
"""A window of another program on the test's X server, for the quick panel's
tests. It prints one line per thing it sees, flushed at once:

  ready <window id in hex> <pid>
  focus in | focus out          (grab-caused focus changes are not counted)
  press <keysym name> | release <keysym name>
  paste <text>                  (on Ctrl+V: the CLIPBOARD text it read, as JSON)

Options: --title, --class, --type (a _NET_WM_WINDOW_TYPE suffix such as DOCK),
--grab KEY (hold a passive grab of Mod4+KEY on the root with the lock
variants, as another program holding the combination), --set-active (set the
root's _NET_ACTIVE_WINDOW and _NET_SUPPORTED to this window, as a window
manager would), --no-focus (do not ask for the focus when mapped).
Lines on standard input (when there is one): "focus" asks for the input
focus; "quit" ends."""
import argparse
import json
import os
import select
import sys

from Xlib import X, XK, Xatom, display, error


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--title", default="recorder")
    ap.add_argument("--class", dest="cls", default="Recorder")
    ap.add_argument("--type", default=None)
    ap.add_argument("--grab", default=None)
    ap.add_argument("--set-active", action="store_true")
    ap.add_argument("--no-focus", action="store_true")
    args = ap.parse_args()

    d = display.Display()
    screen = d.screen()
    root = screen.root
    win = root.create_window(
        10, 10, 300, 200, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
        background_pixel=screen.white_pixel,
        event_mask=X.KeyPressMask | X.KeyReleaseMask | X.FocusChangeMask | X.StructureNotifyMask
        | X.PropertyChangeMask)
    win.set_wm_name(args.title)
    win.change_property(d.intern_atom("_NET_WM_NAME"), d.intern_atom("UTF8_STRING"), 8, args.title.encode())
    win.set_wm_class(args.cls.lower(), args.cls)
    win.change_property(d.intern_atom("_NET_WM_PID"), Xatom.CARDINAL, 32, [os.getpid()])
    if args.type:
        win.change_property(d.intern_atom("_NET_WM_WINDOW_TYPE"), Xatom.ATOM, 32,
                            [d.intern_atom("_NET_WM_WINDOW_TYPE_" + args.type)])
    win.set_wm_hints(flags=1, input=1)  # InputHint: takes the keyboard
    win.map()
    d.sync()

    if args.grab:
        code = d.keysym_to_keycode(XK.string_to_keysym(args.grab))
        for lock in (0, X.LockMask, X.Mod2Mask, X.LockMask | X.Mod2Mask):
            root.grab_key(code, X.Mod4Mask | lock, False, X.GrabModeAsync, X.GrabModeAsync)
        d.sync()

    # Wait for the window to be mapped (with or without a window manager).
    while True:
        e = d.next_event()
        if e.type == X.MapNotify and e.window == win:
            break
    if args.set_active:
        root.change_property(d.intern_atom("_NET_SUPPORTED"), Xatom.ATOM, 32, [d.intern_atom("_NET_ACTIVE_WINDOW")])
        root.change_property(d.intern_atom("_NET_ACTIVE_WINDOW"), Xatom.WINDOW, 32, [win.id])
    if not args.no_focus:
        win.set_input_focus(X.RevertToParent, X.CurrentTime)
    d.sync()
    out("ready %x %d" % (win.id, os.getpid()))

    clipboard = d.intern_atom("CLIPBOARD")
    utf8 = d.intern_atom("UTF8_STRING")
    prop = d.intern_atom("ZELTO_RECORDER_PASTE")
    ctrl_down = False
    fd = d.fileno()
    inputs = [fd, sys.stdin]
    while True:
        while d.pending_events():
            e = d.next_event()
            if e.type in (X.FocusIn, X.FocusOut):
                if e.mode in (X.NotifyGrab, X.NotifyUngrab) or e.detail == X.NotifyPointer:
                    continue
                out("focus in" if e.type == X.FocusIn else "focus out")
            elif e.type in (X.KeyPress, X.KeyRelease):
                sym = d.keycode_to_keysym(e.detail, 0)
                name = XK.keysym_to_string(sym) or ("0x%x" % sym)
                for k, v in XK.__dict__.items():
                    if k.startswith("XK_") and v == sym:
                        name = k[3:]
                        break
                press = e.type == X.KeyPress
                out(("press " if press else "release ") + name)
                if name in ("Control_L", "Control_R"):
                    ctrl_down = press
                if press and name == "v" and (ctrl_down or e.state & X.ControlMask):
                    win.convert_selection(clipboard, utf8, prop, e.time)
                    d.flush()
            elif e.type == X.SelectionNotify:
                text = ""
                if e.property != X.NONE:
                    p = win.get_full_property(prop, X.AnyPropertyType)
                    if p is not None:
                        v = p.value
                        text = v.decode("utf-8", "replace") if isinstance(v, bytes) else str(v)
                out("paste " + json.dumps(text, ensure_ascii=False))
        r, _, _ = select.select(inputs, [], [], 1.0)
        if sys.stdin in r:
            line = sys.stdin.readline()
            if not line:  # no one to listen to: keep recording
                inputs = [fd]
                continue
            if line.strip() == "quit":
                return
            if line.strip() == "focus":
                win.set_input_focus(X.RevertToParent, X.CurrentTime)
                d.sync()


if __name__ == "__main__":
    try:
        main()
    except error.ConnectionClosedError:
        pass
