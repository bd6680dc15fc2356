// The dialog plugin's page script: the page's alert and confirm become native
// dialogs. They cannot block the page's script while the native dialog is up,
// so alert returns at once and confirm returns a promise of the answer.
(() => {
  const bridge = window.__KORVEL__;
  if (!bridge) {
    return;
  }
  // alert() and confirm() without an argument show an empty text, not "undefined".
  const text = (message) => (message === undefined || message === null ? "" : String(message));
  window.alert = (message) => {
    bridge.invoke("plugin:dialog|message", { message: text(message) }).catch(() => {});
  };
  window.confirm = (message) => bridge.invoke("plugin:dialog|confirm", { message: text(message) });
})();
