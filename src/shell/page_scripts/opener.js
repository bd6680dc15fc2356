// The opener plugin's page script: a link to another origin that would open
// a new window (target "_blank", or ctrl/shift held) is handed to the
// system's handler instead of navigating the installer's window.
(() => {
  const bridge = window.__KORVEL__;
  if (!bridge) {
    return;
  }
  const schemes = new Set(["http:", "https:", "mailto:", "tel:"]);
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) {
      return;
    }
    const link = e.target instanceof Element ? e.target.closest("a") : null;
    if (!link || !link.href) {
      return;
    }
    let url;
    try {
      url = new URL(link.href);
    } catch (notUrl) {
      return;
    }
    if (!schemes.has(url.protocol) || url.origin === window.location.origin) {
      return;
    }
    if (link.target === "_blank" || e.ctrlKey || e.shiftKey) {
      e.preventDefault();
      bridge.invoke("plugin:opener|open_url", { url: url.href }).catch((err) => console.error(err));
    }
  });
})();
