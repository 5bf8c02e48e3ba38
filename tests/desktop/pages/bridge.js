// A small stand-in of the program's page bridge for the desktop tests: the
// same frames over the same transport.
(() => {
  let next = 1;
  const waiting = new Map();
  const listeners = new Map();
  const post = (frame) => window.webkit.messageHandlers.zelto.postMessage(JSON.stringify(frame));
  window.__zeltoBridge = {
    deliver(text) {
      const f = JSON.parse(text);
      if (f.k === 'reply') {
        const w = waiting.get(f.id);
        if (!w) return;
        waiting.delete(f.id);
        if (f.ok) w.resolve(f.value); else w.reject(f.error);
      } else if (f.k === 'event') {
        for (const fn of listeners.get(f.event) || []) fn({ event: f.event, payload: f.payload });
      }
    },
  };
  const op = (name) => () => post({ k: 'window', op: name });
  window.zelto = {
    invoke(cmd, args = {}) {
      return new Promise((resolve, reject) => {
        const id = next++;
        waiting.set(id, { resolve, reject });
        post({ k: 'invoke', id, cmd, args });
      });
    },
    listen(event, fn) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(fn);
      return () => listeners.set(event, listeners.get(event).filter((f) => f !== fn));
    },
    window: {
      label: window.__zeltoLabel,
      minimize: op('minimize'),
      toggleMaximize: op('toggleMaximize'),
      close: op('close'),
      startDragging: op('startDragging'),
      holdPage: (hold) => post({ k: 'window', op: 'holdPage', hold: !!hold }),
      ready: op('ready'),
    },
  };
})();
