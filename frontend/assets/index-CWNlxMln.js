// Placeholder until the installer view lands: start the run once.
const bridge = window.__KORVEL__;
if (bridge) {
  bridge.invoke("plugin:log|log", { level: 3, message: "web: start_download_app_and_install" });
  bridge.invoke("download_app_and_install").catch((e) => console.error("Download failed:", e));
}
