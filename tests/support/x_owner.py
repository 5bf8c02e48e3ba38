#!/usr/bin/python3
"""An outside X11 client for clipboard tests (python3-xlib), independent of
the program's own X code.

  x_owner.py own --display :N [--target NAME=TEXT]... [--target-file NAME=PATH]...
                 (split at the last "=", so target names may hold one)
                 [--burst K [--gap MS]] [--stall | --stall-data] [--chunk BYTES] [--after-owner WINDOW]
      Takes CLIPBOARD and serves the targets (plus TARGETS) until it loses
      the selection or is killed. --burst K: K windows take the selection one
      after the other, as fast as possible; window k serves text targets
      with " #k" appended. The server is grabbed for the burst, so that
      no other client's request falls between two of them; --gap MS: a pause
      between two of them. --stall: never answers a request; --stall-data:
      answers TARGETS only. Data over --chunk bytes (default 65536) goes by
      INCR. --after-owner W: first waits until window W owns CLIPBOARD.
      Prints "owned <window id>" on standard error once it owns the selection.

  x_owner.py request --display :N --target NAME [--out PATH] [--vanish-after K]
                     [--hang-after K] [--timeout S]
      Asks the CLIPBOARD owner for NAME and follows INCR. --out writes the
      data to PATH. --vanish-after K: destroys its window and exits after K
      INCR chunks; --hang-after K: stops taking chunks but stays.
      Prints "got <bytes>" or "refused" on standard error.

Run with Debian's /usr/bin/python3.
"""

import argparse
import sys
import time

from Xlib import X, Xatom, display, error
from Xlib.protocol import event


def note(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def ignore_errors(*_args):
    pass


def parse_targets(args):
    targets = []
    for spec in args.target:
        name, _, value = spec.rpartition("=")
        targets.append((name, value.encode("utf-8")))
    for spec in args.target_file:
        name, _, path = spec.rpartition("=")
        with open(path, "rb") as f:
            targets.append((name, f.read()))
    return targets


def run_own(args):
    d = display.Display(args.display)
    d.set_error_handler(ignore_errors)
    root = d.screen().root
    clipboard = d.intern_atom("CLIPBOARD")
    targets_atom = d.intern_atom("TARGETS")
    incr_atom = d.intern_atom("INCR")
    base = parse_targets(args)

    if args.after_owner:
        want = int(args.after_owner, 0)
        deadline = time.monotonic() + 10
        while d.get_selection_owner(clipboard).id != want:
            if time.monotonic() > deadline:
                note("timed out waiting for the owner")
                return 1
            time.sleep(0.001)

    windows = {}
    if args.burst > 1:
        d.grab_server()
    for k in range(1, args.burst + 1):
        if k > 1 and args.gap:
            time.sleep(args.gap / 1000.0)
        w = root.create_window(0, 0, 1, 1, 0, d.screen().root_depth, event_mask=X.PropertyChangeMask)
        served = []
        for name, value in base:
            if args.burst > 1 and not name.startswith("image/") and name != "x-kde-passwordManagerHint":
                value = value + (" #%d" % k).encode("utf-8")
            served.append((d.intern_atom(name), value))
        windows[w.id] = served
        w.set_selection_owner(clipboard, X.CurrentTime)
        d.flush()
        last = w
    if args.burst > 1:
        d.ungrab_server()
    d.sync()
    note("owned %d" % last.id)

    transfers = {}  # (requestor, property) -> [data, offset, type]
    while True:
        e = d.next_event()
        if e.type == X.SelectionClear and e.window.id == last.id:
            note("lost")
            return 0
        if e.type == X.SelectionRequest:
            if args.stall:
                continue
            served = windows.get(e.owner.id, [])
            prop = e.property if e.property != X.NONE else e.target
            requestor = d.create_resource_object("window", e.requestor.id)
            answered = True
            if e.target == targets_atom:
                requestor.change_property(prop, Xatom.ATOM, 32, [targets_atom] + [a for a, _ in served],
                                          onerror=ignore_errors)
            elif args.stall_data:
                continue
            else:
                found = [v for a, v in served if a == e.target]
                if not found:
                    answered = False
                elif len(found[0]) > args.chunk:
                    requestor.change_attributes(event_mask=X.PropertyChangeMask, onerror=ignore_errors)
                    requestor.change_property(prop, incr_atom, 32, [len(found[0])], onerror=ignore_errors)
                    transfers[(e.requestor.id, prop)] = [found[0], 0, e.target]
                else:
                    requestor.change_property(prop, e.target, 8, found[0], onerror=ignore_errors)
            notify = event.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection,
                                           target=e.target, property=prop if answered else X.NONE)
            requestor.send_event(notify, onerror=ignore_errors)
            d.flush()
        elif e.type == X.PropertyNotify and e.state == X.PropertyDelete:
            key = (e.window.id, e.atom)
            if key not in transfers:
                continue
            data, offset, target = transfers[key]
            piece = data[offset:offset + args.chunk]
            e.window.change_property(e.atom, target, 8, piece, onerror=ignore_errors)
            d.flush()
            if not piece:
                del transfers[key]
            else:
                transfers[key][1] = offset + len(piece)


def run_request(args):
    d = display.Display(args.display)
    d.set_error_handler(ignore_errors)
    root = d.screen().root
    w = root.create_window(0, 0, 1, 1, 0, d.screen().root_depth, event_mask=X.PropertyChangeMask)
    clipboard = d.intern_atom("CLIPBOARD")
    target = d.intern_atom(args.target)
    prop = d.intern_atom("X_OWNER_DATA")
    incr_atom = d.intern_atom("INCR")
    w.convert_selection(clipboard, target, prop, X.CurrentTime)
    d.flush()
    deadline = time.monotonic() + args.timeout
    data = None
    chunks = 0
    incr = False
    while time.monotonic() < deadline:
        if not d.pending_events():
            time.sleep(0.002)
            continue
        e = d.next_event()
        if e.type == X.SelectionNotify and not incr:
            if e.property == X.NONE:
                note("refused")
                return 1
            reply = w.get_property(prop, X.AnyPropertyType, 0, 1 << 28, delete=True)
            if reply is not None and reply.property_type == incr_atom:
                incr = True
                data = b""
                d.flush()
                continue
            data = bytes(reply.value) if reply is not None else b""
            break
        if incr and e.type == X.PropertyNotify and e.atom == prop and e.state == X.PropertyNewValue:
            if args.hang_after is not None and chunks >= args.hang_after:
                note("hanging after %d chunks" % chunks)
                time.sleep(args.timeout)
                return 0
            reply = w.get_property(prop, X.AnyPropertyType, 0, 1 << 28, delete=True)
            d.flush()
            piece = bytes(reply.value) if reply is not None else b""
            if not piece:
                break
            data += piece
            chunks += 1
            if args.vanish_after is not None and chunks >= args.vanish_after:
                w.destroy()
                d.sync()
                note("vanished after %d chunks" % chunks)
                return 0
    else:
        note("timed out")
        return 1
    if args.out:
        with open(args.out, "wb") as f:
            f.write(data)
    note("got %d" % len(data))
    return 0


def main(argv):
    parser = argparse.ArgumentParser(prog="x_owner.py")
    sub = parser.add_subparsers(dest="command", required=True)
    own = sub.add_parser("own")
    own.add_argument("--display", required=True)
    own.add_argument("--target", action="append", default=[])
    own.add_argument("--target-file", action="append", default=[])
    own.add_argument("--burst", type=int, default=1)
    own.add_argument("--gap", type=float, default=0)
    own.add_argument("--stall", action="store_true")
    own.add_argument("--stall-data", action="store_true")
    own.add_argument("--chunk", type=int, default=65536)
    own.add_argument("--after-owner")
    req = sub.add_parser("request")
    req.add_argument("--display", required=True)
    req.add_argument("--target", required=True)
    req.add_argument("--out")
    req.add_argument("--vanish-after", type=int)
    req.add_argument("--hang-after", type=int)
    req.add_argument("--timeout", type=float, default=20)
    args = parser.parse_args(argv)
    try:
        return run_own(args) if args.command == "own" else run_request(args)
    except (error.DisplayError, error.ConnectionClosedError) as e:
        note("display: %s" % e)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
