// The page side of the command bridge and the event channel. Injected by the
// shell before any script of the page runs; see docs/bridge.md.
(() => {
  if (window.__KORVEL__) {
    return;
  }
  const pending = new Map();
  const handlers = new Map(); // event name -> Map(listener id -> handler)
  let nextCall = 1;

  function post(message) {
    window.webkit.messageHandlers.korvel_ipc.postMessage(message);
  }

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      try {
        post(JSON.stringify({ id, cmd, args }));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  async function listen(event, handler) {
    const id = await invoke("plugin:event|listen", { event });
    if (!handlers.has(event)) {
      handlers.set(event, new Map());
    }
    handlers.get(event).set(id, handler);
    return id;
  }

  function unlisten(event, id) {
    const forEvent = handlers.get(event);
    if (forEvent) {
      forEvent.delete(id);
    }
    return invoke("plugin:event|unlisten", { event, id });
  }

  function answer(id, ok, value) {
    const call = pending.get(id);
    if (!call) {
      return;
    }
    pending.delete(id);
    if (ok) {
      call.resolve(value);
    } else {
      call.reject(value);
    }
  }

  function deliver(event, payload) {
    const forEvent = handlers.get(event);
    if (!forEvent) {
      return;
    }
    for (const [id, handler] of [...forEvent]) {
      try {
        handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, "__KORVEL__", {
    value: Object.freeze({ invoke, listen, unlisten, __answer: answer, __event: deliver }),
    writable: false,
    configurable: false,
  });
})();
