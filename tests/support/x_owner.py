#!/usr/bin/python3
"""An outside X11 client for clipboard tests (python3-xlib), independent of
the program's own X code.

  x_owner.py own --display :N [--target NAME=TEXT]... [--target-file NAME=PATH]...
                 (split at the last "=", so target names may hold one)
                 [--burst K [--gap MS]] [--stall | --stall-data] [--chunk BYTES] [--after-owner WINDOW]
                 [--trickle MS] [--targets-incr text|atoms]
      Takes CLIPBOARD and serves the targets (plus TARGETS) until it loses
      the selection or is killed. --burst K: K windows take the selection one
      after the other, as fast as possible; window k serves text targets
      with " #k" appended. The server is grabbed for the burst, so that
      no other client's request falls between two of them; --gap MS: a pause
      between two of them. --stall: never answers a request; --stall-data:
      answers TARGETS only. Data over --chunk bytes (default 65536) goes by
      INCR. --after-owner W: first waits until window W owns CLIPBOARD
      (printing "waiting for <W>" on standard error when it starts to).
      --trickle MS: every data target goes by INCR, one byte per step, each
      step MS after the requestor asked for it; a transfer under way goes on
      after the selection is lost, and the owner stays until it is killed.
      --targets-incr: TARGETS is answered with INCR; "text" sends the first
      target's bytes as UTF8_STRING chunks, "atoms" the atom list in chunks
      of one atom.
      Prints "owned <window id>" on standard error once it owns the selection,
      "incr <target name>" when an INCR transfer starts, "sent <target name>"
      when one ends.

  x_owner.py request --display :N --target NAME [--out PATH] [--vanish-after K]
                     [--hang-after K] [--timeout S]
      Asks the CLIPBOARD owner for NAME and follows INCR. --out writes the
      data to PATH. --vanish-after K: destroys its window and exits after K
      INCR chunks; --hang-after K: stops taking chunks but stays.
      Prints "got <bytes>" or "refused" on standard error.

Run with Debian's /usr/bin/python3.
"""

import argparse
import select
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
    utf8_atom = d.intern_atom("UTF8_STRING")
    base = parse_targets(args)

    if args.after_owner:
        want = int(args.after_owner, 0)
        note("waiting for %#x" % want)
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

    transfers = {}  # (requestor, property) -> [data, offset, type, format, step, name]
    due = []  # [time, (requestor, property)]: trickled steps waiting for their time

    def start_incr(e, prop, data, type_atom, fmt, step):
        requestor = d.create_resource_object("window", e.requestor.id)
        requestor.change_attributes(event_mask=X.PropertyChangeMask, onerror=ignore_errors)
        requestor.change_property(prop, incr_atom, 32, [len(data) * (4 if fmt == 32 else 1)], onerror=ignore_errors)
        name = d.get_atom_name(e.target)
        transfers[(e.requestor.id, prop)] = [data, 0, type_atom, fmt, step, name]
        note("incr %s" % name)

    def send_step(key):
        if key not in transfers:
            return
        data, offset, type_atom, fmt, step, name = transfers[key]
        piece = data[offset:offset + step]
        window = d.create_resource_object("window", key[0])
        window.change_property(key[1], type_atom, fmt, piece, onerror=ignore_errors)
        d.flush()
        if not piece:
            del transfers[key]
            note("sent %s" % name)
        else:
            transfers[key][1] = offset + len(piece)

    while True:
        if due:
            now = time.monotonic()
            for item in [i for i in due if i[0] <= now]:
                due.remove(item)
                send_step(item[1])
            if due and not d.pending_events():
                select.select([d], [], [], max(0.0, min(i[0] for i in due) - time.monotonic()))
                continue
        e = d.next_event()
        if e.type == X.SelectionClear and e.window.id == last.id:
            note("lost")
            if args.trickle is None:
                return 0
            continue
        if e.type == X.SelectionRequest:
            if args.stall:
                continue
            served = windows.get(e.owner.id, [])
            prop = e.property if e.property != X.NONE else e.target
            requestor = d.create_resource_object("window", e.requestor.id)
            answered = True
            if e.target == targets_atom:
                atoms = [targets_atom] + [a for a, _ in served]
                if args.targets_incr == "text":
                    start_incr(e, prop, served[0][1] if served else b"", utf8_atom, 8, args.chunk)
                elif args.targets_incr == "atoms":
                    start_incr(e, prop, atoms, Xatom.ATOM, 32, 1)
                else:
                    requestor.change_property(prop, Xatom.ATOM, 32, atoms, onerror=ignore_errors)
            elif args.stall_data:
                continue
            else:
                found = [v for a, v in served if a == e.target]
                if not found:
                    answered = False
                elif args.trickle is not None:
                    start_incr(e, prop, found[0], e.target, 8, 1)
                elif len(found[0]) > args.chunk:
                    start_incr(e, prop, found[0], e.target, 8, args.chunk)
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
            if args.trickle is not None:
                due.append([time.monotonic() + args.trickle / 1000.0, key])
            else:
                send_step(key)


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
    own.add_argument("--trickle", type=float)
    own.add_argument("--targets-incr", choices=["text", "atoms"])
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
