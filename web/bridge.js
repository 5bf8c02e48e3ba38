// The pages' way to the program: window.zelto.
//
//   zelto.invoke(cmd, args = {}) -> Promise: resolves with the command's
//     result, rejects with its error text (a string). An ArrayBuffer (or a
//     typed array) as args is sent as a bytes payload.
//   zelto.listen(event, fn) -> unlisten(): fn({event, payload}) for every
//     program event of that name, in the order the program sent them.
//   zelto.window: {label, minimize(), toggleMaximize(), close(), startDragging(),
//     holdPage(hold), ready()}; close() asks to close, as the title bar's button would;
//     ready() says the page has drawn what it is to show (a window built
//     with a new page waits for it before it is shown, when it is made so);
//     holdPage(true) keeps the page alive while its window is hidden (work
//     the user has not finished), holdPage(false) lets it go again. In a
//     browser (the page host) these do nothing.
//
// In a window the frames go through the window's message handler, and the
// program hands its frames to window.__zeltoBridge.deliver(text). In a browser
// they go over a WebSocket to the page host that served the page.
(function () {
  "use strict";
  if (window.zelto) return;

  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelto;
  const page = location.pathname.split("/").pop() || "index.html";
  const labels = { "index.html": "main", "files.html": "files", "quick.html": "quick" };
  const label = labels[page] || page.replace(/\.html$/, "");

  const pending = new Map();
  const listeners = new Map();
  // Ids start at a random point so that an answer meant for an earlier page
  // in the same window never settles a call of this one.
  let nextId = Math.floor(Math.random() * 0x3fffffff) * 1024 + 1;

  function deliver(text) {
    let frame;
    try {
      frame = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (!frame || typeof frame !== "object") return;
    if (frame.k === "reply") {
      const call = pending.get(frame.id);
      if (!call) return;
      pending.delete(frame.id);
      if (frame.ok) call.resolve(frame.value);
      else call.reject(String(frame.error));
    } else if (frame.k === "event") {
      const fns = listeners.get(frame.event);
      if (!fns) return;
      for (const fn of Array.from(fns)) {
        try {
          fn({ event: frame.event, payload: frame.payload });
        } catch (e) {
          console.error(e);
        }
      }
    }
  }

  let send;
  if (handler) {
    send = (text) => handler.postMessage(text);
    Object.defineProperty(window, "__zeltoBridge", { value: Object.freeze({ deliver }) });
  } else {
    const token = location.pathname.split("/")[1] || "";
    const socket = new WebSocket("ws://" + location.host + "/" + token + "/ws/" + page);
    const waiting = [];
    let open = false;
    let closed = false;
    socket.onopen = () => {
      open = true;
      for (const text of waiting.splice(0)) socket.send(text);
    };
    socket.onmessage = (e) => deliver(String(e.data));
    socket.onclose = () => {
      closed = true;
      waiting.length = 0;
      for (const [id, call] of pending) call.reject("the connection to Zelto was closed");
      pending.clear();
    };
    send = (text) => {
      if (closed) throw "the connection to Zelto was closed";
      if (open) socket.send(text);
      else waiting.push(text);
    };
  }

  function base64(buffer) {
    const bytes = buffer instanceof ArrayBuffer ? new Uint8Array(buffer)
      : new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      const frame = { k: "invoke", id, cmd: String(cmd) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) frame.bytes = base64(args);
      else frame.args = args;
      let text;
      try {
        text = JSON.stringify(frame);
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve, reject });
      try {
        send(text);
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function listen(event, fn) {
    let fns = listeners.get(event);
    if (!fns) listeners.set(event, (fns = new Set()));
    const entry = (e) => fn(e);
    fns.add(entry);
    return () => {
      fns.delete(entry);
    };
  }

  function windowOp(op) {
    return () => {
      if (handler) handler.postMessage(JSON.stringify({ k: "window", op }));
    };
  }

  function holdPage(hold) {
    if (handler) handler.postMessage(JSON.stringify({ k: "window", op: "holdPage", hold: !!hold }));
  }

  Object.defineProperty(window, "zelto", {
    value: Object.freeze({
      invoke,
      listen,
      window: Object.freeze({
        label,
        minimize: windowOp("minimize"),
        toggleMaximize: windowOp("toggleMaximize"),
        close: windowOp("close"),
        startDragging: windowOp("startDragging"),
        holdPage,
        ready: windowOp("ready"),
      }),
    }),
  });
})();
