// The native end of the bridge, faked at the one place the page touches it:
// window.webkit.messageHandlers.korvel_ipc.postMessage. Everything above that
// is the shell's own script, src/shell/page_scripts/bridge.js, loaded after
// this one exactly as the window injects it. Installed with
// page.addInitScript, so both exist before the page's own script runs.
//
// Like the window's bridge router, it reads each posted text as JSON, keeps
// the page's event listeners, answers every call in a later task (the shell
// answers by running a script, never from inside postMessage) and hands an
// event to the page only while the page listens to it.
export function fakeNative(options) {
  const calls = [];
  const listeners = new Map(); // listener id -> event name
  let nextListener = 1;
  let inFlight = 0;
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  function answer(call, ok, value) {
    inFlight++;
    setTimeout(() => {
      inFlight--;
      call.answer = { ok, value: copy(value) };
      window.__KORVEL__.__answer(call.id, ok, copy(value));
    }, 0);
  }

  function receive(text) {
    if (typeof text !== "string") throw new TypeError("korvel_ipc takes a JSON text");
    const { id, cmd, args } = JSON.parse(text);
    if (!Number.isInteger(id) || typeof cmd !== "string") throw new Error(`malformed call ${text}`);
    const call = { id, cmd, args: args ?? {} };
    calls.push(call);
    switch (cmd) {
      case "download_app_and_install":
        // A successful run never answers: the process ends instead.
        if ("downloadFailure" in options) answer(call, false, options.downloadFailure);
        return;
      case "export_logs":
        answer(call, true, "export logs");
        return;
      case "plugin:log|log":
        answer(call, true, null);
        return;
      case "plugin:event|listen": {
        const listenerId = nextListener++;
        listeners.set(listenerId, call.args.event);
        answer(call, true, listenerId);
        return;
      }
      case "plugin:event|unlisten":
        if (listeners.get(call.args.id) === call.args.event) listeners.delete(call.args.id);
        answer(call, true, null);
        return;
      default:
        answer(call, false, `command ${cmd} not found`);
    }
  }

  window.webkit = { messageHandlers: { korvel_ipc: { postMessage: receive } } };

  window.__fakeNative = {
    calls,
    // Resolves once every answer sent so far has reached the page, so that a
    // listener the page has asked for is known on both sides.
    async settled() {
      while (inFlight > 0) await new Promise((resolve) => setTimeout(resolve, 0));
    },
    // What the router does for one event: the page hears it only if it listens.
    deliver(event, payload) {
      if (![...listeners.values()].includes(event)) return false;
      window.__KORVEL__.__event(event, copy(payload));
      return true;
    },
    listenerCount(event) {
      return [...listeners.values()].filter((e) => e === event).length;
    },
  };
}
