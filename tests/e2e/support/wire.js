// The IPC double: sits on the page host's WebSocket between the real bridge of
// the page and the real program (page.routeWebSocket + connectToServer).
//
// A call of a scripted command is answered here and never reaches the program;
// every other call passes through. As the program answers the calls of one
// command in the order they came, so does the double: a scripted answer waits
// for the program's answers to earlier calls of the same command that passed
// through. Every call and its reply, scripted or real,
// is recorded, and a test can send any page event in the bridge's own frame.
//
//   const wire = await installWire(page);     // before page.goto
//   wire.answer("clip_history", { value: [] });
//   wire.answer("audio_set", { error: "AUDIO_SET_VOLUME_FAILED" });
//   wire.answer("cloud_enroll", (args) => ({ value: { device: args.code } }));
//   wire.hold("install_update");               // held until released
//   wire.release("install_update", { error: "失败" });
//   wire.emit("engine", { type: "fileFailed", ... });
//   await wire.waitForCall("set_settings", (c) => c.args.patch.theme === "dark");

const SOCKET = /\/ws\/[^/]+$/;

export async function installWire(target) {
  const wire = new Wire();
  await target.routeWebSocket(SOCKET, (ws) => wire.attach(ws));
  return wire;
}

class Wire {
  constructor() {
    this.calls = [];
    this.events = [];
    this.scripts = new Map();
    this.held = [];
    this.deferred = [];  // scripted answers ({ call, reply }) behind a call that passed through
    this.sockets = [];
    this.watchers = new Set();
  }

  attach(ws) {
    const server = ws.connectToServer();
    const socket = { ws, server, open: true };
    this.sockets.push(socket);
    ws.onMessage((message) => this.fromPage(socket, message));
    server.onMessage((message) => this.fromProgram(socket, message));
    ws.onClose(() => {
      socket.open = false;
    });
  }

  // Answers `cmd` from the table from now on: {value}, {error}, a function of
  // the arguments giving either, or "hold" (kept until release()).
  answer(cmd, reply) {
    this.scripts.set(cmd, reply);
    return this;
  }

  hold(cmd) {
    return this.answer(cmd, "hold");
  }

  // Lets the real program answer `cmd` again.
  passThrough(cmd) {
    this.scripts.delete(cmd);
    return this;
  }

  // Answers the oldest held call of `cmd`.
  release(cmd, reply) {
    const i = this.held.findIndex((h) => h.call.cmd === cmd);
    if (i < 0) throw new Error("no held call of " + cmd);
    const [h] = this.held.splice(i, 1);
    this.reply(h.socket, h.call, reply);
    return h.call;
  }

  heldCount(cmd) {
    return this.held.filter((h) => h.call.cmd === cmd).length;
  }

  // Sends a page event to every open page on the wire.
  emit(event, payload) {
    const text = JSON.stringify({ k: "event", event, payload });
    for (const s of this.sockets) if (s.open) s.ws.send(text);
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  forget() {
    this.calls.length = 0;
    this.events.length = 0;
  }

  // Resolves with the first recorded call (past or future) of `cmd` that
  // passes `test`; with `replied` it waits for that call's reply too.
  waitForCall(cmd, test = () => true, { timeout = 30000, replied = false, after = 0 } = {}) {
    const match = (c) => c.cmd === cmd && c.seq >= after && test(c) && (!replied || c.reply);
    return this.until(() => this.calls.find(match), "a call of " + cmd, timeout);
  }

  waitForEvent(event, test = () => true, timeout = 30000) {
    return this.until(() => this.events.find((e) => e.event === event && test(e.payload)), "the event " + event, timeout);
  }

  until(find, what, timeout) {
    const found = find();
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const watcher = () => {
        const hit = find();
        if (!hit) return;
        clearTimeout(timer);
        this.watchers.delete(watcher);
        resolve(hit);
      };
      const timer = setTimeout(() => {
        this.watchers.delete(watcher);
        reject(new Error("timed out waiting for " + what + "; calls: " + this.calls.map((c) => c.cmd).join(", ")));
      }, timeout);
      this.watchers.add(watcher);
    });
  }

  seq() {
    return this.calls.length;
  }

  changed() {
    for (const w of Array.from(this.watchers)) w();
  }

  fromPage(socket, message) {
    let frame = null;
    try {
      frame = JSON.parse(String(message));
    } catch (e) {
      frame = null;
    }
    if (!frame || frame.k !== "invoke") {
      socket.server.send(message);
      return;
    }
    const call = { seq: this.calls.length, id: frame.id, cmd: frame.cmd, args: frame.args, bytes: frame.bytes, scripted: false, reply: null, socket };
    this.calls.push(call);
    const script = this.scripts.get(frame.cmd);
    if (script === undefined) {
      socket.server.send(message);
    } else {
      call.scripted = true;
      if (script === "hold") this.held.push({ socket, call });
      else this.replyInOrder(call, typeof script === "function" ? script(frame.args, call) : script);
    }
    this.changed();
  }

  fromProgram(socket, message) {
    let frame = null;
    try {
      frame = JSON.parse(String(message));
    } catch (e) {
      frame = null;
    }
    if (frame && frame.k === "reply") {
      const call = this.calls.find((c) => c.id === frame.id && !c.scripted);
      if (call) call.reply = frame.ok ? { value: frame.value } : { error: frame.error };
    } else if (frame && frame.k === "event") {
      this.events.push({ event: frame.event, payload: frame.payload });
    }
    socket.ws.send(message);
    this.flushDeferred();
    this.changed();
  }

  // True while an earlier call of the same command on the same socket went
  // to the program and has no answer yet.
  behind(call) {
    return this.calls.some((c) => c.seq < call.seq && c.cmd === call.cmd && c.socket === call.socket && !c.scripted && !c.reply);
  }

  replyInOrder(call, reply) {
    if (this.behind(call)) this.deferred.push({ call, reply });
    else this.reply(call.socket, call, reply);
  }

  flushDeferred() {
    const waiting = this.deferred;
    this.deferred = [];
    for (const d of waiting) {
      if (this.behind(d.call) && d.call.socket.open) this.deferred.push(d);
      else this.reply(d.call.socket, d.call, d.reply);
    }
  }

  reply(socket, call, reply) {
    const r = reply || { value: null };
    const frame = "error" in r ? { k: "reply", id: call.id, ok: false, error: String(r.error) }
      : { k: "reply", id: call.id, ok: true, value: r.value === undefined ? null : r.value };
    call.reply = "error" in r ? { error: frame.error } : { value: frame.value };
    if (socket.open) socket.ws.send(JSON.stringify(frame));
    this.changed();
  }
}
