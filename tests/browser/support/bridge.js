// A stand-in for the shell's injected bridge (window.__KORVEL__): it records
// every call in order and lets the test deliver events to the page's
// listeners. Installed with page.addInitScript so it exists before the page's
// own script runs, as the shell's does.
export function fakeBridge(options) {
  const calls = [];
  const listeners = new Map();
  let nextId = 1;
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  window.__KORVEL__ = {
    invoke(cmd, args) {
      calls.push({ kind: "invoke", cmd, args: copy(args) });
      if (cmd === "download_app_and_install") {
        // A successful run never answers: the process ends instead.
        if ("downloadFailure" in options) return Promise.reject(options.downloadFailure);
        return new Promise(() => {});
      }
      return Promise.resolve(null);
    },
    listen(event, handler) {
      const id = nextId++;
      calls.push({ kind: "listen", event, id });
      listeners.set(id, { event, handler });
      return Promise.resolve(id);
    },
    unlisten(event, id) {
      calls.push({ kind: "unlisten", event, id });
      listeners.delete(id);
      return Promise.resolve(null);
    },
  };

  window.__fakeBridge = {
    calls,
    // Calls every handler of `event`, as the shell does for one event.
    deliver(event, payload) {
      let delivered = 0;
      for (const [id, l] of Array.from(listeners)) {
        if (l.event !== event) continue;
        l.handler({ event, id, payload: copy(payload) });
        delivered++;
      }
      return delivered;
    },
    listenerCount(event) {
      return Array.from(listeners.values()).filter((l) => l.event === event).length;
    },
  };
}
