// The installer view: a promotional picture above a progress panel that
// mirrors the engine's `progress` events, plus the "export log" button.
//
// Written as plain ES2017 on purpose: the window's web view on older macOS
// releases is the system WebKit of that release, so no optional chaining,
// nullish coalescing or class fields here.

const RECORD_EVENT = "log://record";
const PROGRESS_EVENT = "progress";
const LOG_COMMAND = "plugin:log|log";
const LEVEL_INFO = 3;
const DARK_QUERY = "(prefers-color-scheme: dark)";

const TEXTS = {
  zh: { progressLabel: "下载进度", exportButton: "导出日志", errorPrefix: "错误: " },
  en: { progressLabel: "Download Progress", exportButton: "export log", errorPrefix: "Error: " },
};

const PICTURES = {
  zh: { light: "/korvel_install.png", dark: "/korvel_install_dark.png" },
  en: { light: "/korvel_install_en.png", dark: "/korvel_install_dark_en.png" },
};

// The engine reports "Extracting" as soon as the archive is complete on disk,
// so that step is where the download ends and the installation begins.
const STEP_DOWNLOAD_START = "Downloading";
const STEP_DOWNLOAD_END = "Extracting";
const STEP_COMPLETE = "Complete";

// ---------------------------------------------------------------------------
// Bridge access. The shell injects window.__KORVEL__ before any page script
// runs; outside the shell (a plain browser) every call simply fails.

function bridge() {
  return window.__KORVEL__;
}

function invoke(cmd, args) {
  const b = bridge();
  if (!b) return Promise.reject(new Error("the installer bridge is not available"));
  try {
    return Promise.resolve(b.invoke(cmd, args || {}));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Returns a handle whose cancel() undoes the subscription. The listener id
// arrives asynchronously, so a cancel before it is known takes effect as
// soon as it is.
function listen(event, handler) {
  const b = bridge();
  if (!b) return { cancel() {} };
  let cancelled = false;
  let id = null;
  Promise.resolve(b.listen(event, handler)).then(
    (listenerId) => {
      id = listenerId;
      if (cancelled) b.unlisten(event, id);
    },
    (e) => console.error("Failed to listen to " + event + ":", e),
  );
  return {
    cancel() {
      if (cancelled) return;
      cancelled = true;
      if (id !== null) b.unlisten(event, id);
    },
  };
}

// ---------------------------------------------------------------------------
// Logging into the program's log file through the logging facility.

// One stack frame as V8 ("    at fn (url:1:2)", "    at url:1:2") or
// WebKit/Gecko ("fn@url:1:2") print it.
const V8_FRAME = /^\s*at (?:(.*?) \()?(.+?):(\d+):(\d+)\)?$/;
const WEBKIT_FRAME = /^(.*?)@(.+?):(\d+):(\d+)$/;

function parseFrame(line) {
  const m = V8_FRAME.exec(line) || WEBKIT_FRAME.exec(line);
  if (!m) return null;
  return { fn: m[1] || "", url: m[2], line: m[3], column: m[4] };
}

// Where the page code that logged sits: the frame `depth` levels above this
// function. Undefined when the engine gives no usable trace.
function callerLocation(depth) {
  const stack = new Error().stack;
  if (typeof stack !== "string") return undefined;
  const frames = stack.split("\n").map(parseFrame).filter(Boolean);
  const frame = frames[depth];
  if (!frame) return undefined;
  const where = frame.url + ":" + frame.line + ":" + frame.column;
  return frame.fn ? frame.fn + "@" + where : where;
}

function logInfo(message) {
  // Frame 0 is callerLocation, 1 is logInfo, 2 is whoever logged.
  const location = callerLocation(2);
  const args = { level: LEVEL_INFO, message: message };
  if (location !== undefined) args.location = location;
  // A lost log line must never disturb the view.
  invoke(LOG_COMMAND, args).catch(() => {});
}

// ---------------------------------------------------------------------------
// The logging facility's records, mirrored into the page's console.

// CSI sequences (colours, cursor) and OSC sequences (titles, links).
const ANSI_ESCAPES = /\u001b\[[0-?]*[ -/]*[@-~]|\u001b\][^\u0007\u001b]*(?:\u0007|\u001b\\)|\u009b[0-?]*[ -/]*[@-~]/g;

function stripAnsi(text) {
  return String(text).replace(ANSI_ESCAPES, "");
}

const CONSOLE_BY_LEVEL = {
  1: (m) => console.log(m),
  2: (m) => console.debug(m),
  3: (m) => console.info(m),
  4: (m) => console.warn(m),
  5: (m) => console.error(m),
};

function mirrorRecord(event) {
  const record = (event && event.payload) || {};
  const write = CONSOLE_BY_LEVEL[record.level] || CONSOLE_BY_LEVEL[1];
  write(stripAnsi(record.message === undefined ? "" : record.message));
}

// ---------------------------------------------------------------------------
// Language and appearance.

export function viewLanguage() {
  const nav = window.navigator;
  const preferred = nav.language || (nav.languages && nav.languages[0]) || "en";
  return String(preferred).toLowerCase().startsWith("zh") ? "zh" : "en";
}

function darkQuery() {
  return window.matchMedia ? window.matchMedia(DARK_QUERY) : null;
}

function isDark() {
  const q = darkQuery();
  return Boolean(q && q.matches);
}

export function pictureFor(language, dark) {
  return PICTURES[language][dark ? "dark" : "light"];
}

// Older WebKit only knows addListener/removeListener on media query lists.
function onMediaChange(query, handler) {
  if (!query) return () => {};
  if (query.addEventListener) {
    query.addEventListener("change", handler);
    return () => query.removeEventListener("change", handler);
  }
  query.addListener(handler);
  return () => query.removeListener(handler);
}

// ---------------------------------------------------------------------------
// The installer view.

// The run is started once for the life of the page, however often a view is
// set up; a reload starts from scratch.
let started = false;

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

function hasError(error) {
  return typeof error === "string" ? error.length > 0 : error !== null && error !== undefined;
}

function percentOf(progress) {
  const n = Number(progress);
  return Number.isFinite(n) ? n : 0;
}

export function mountInstallerView(container) {
  const language = viewLanguage();
  const texts = TEXTS[language];
  const state = {
    progress: 0,
    message: "",
    step: STEP_DOWNLOAD_START,
    error: null,
    picture: pictureFor(language, isDark()),
    marks: { downloadStart: 0, downloadEnd: 0, installStart: 0, installEnd: 0 },
  };

  // Build the view once; redraws only touch texts, attributes and styles.
  const root = element("div", "installer");
  const picture = element("div", "installer-picture");
  const panel = element("div", "installer-panel");
  const messageRow = element("div", "installer-message");
  const statusLine = element("p", "installer-status");
  const errorLine = element("p", "installer-error");
  const group = element("div", "installer-progress");
  const labels = element("div", "installer-progress-labels");
  const label = element("span", "installer-progress-label", texts.progressLabel);
  const percent = element("span", "installer-progress-percent");
  const bar = element("div", "installer-bar");
  const fill = element("div", "installer-bar-fill");
  const actions = element("div", "installer-actions");
  const exportButton = element("button", "installer-export", texts.exportButton);

  bar.setAttribute("role", "progressbar");
  bar.setAttribute("aria-valuemin", "0");
  bar.setAttribute("aria-valuemax", "100");
  exportButton.type = "button";
  exportButton.addEventListener("click", () => {
    // The native side shows its own dialogs and outcome.
    invoke("export_logs").catch(() => {});
  });

  labels.append(label, percent);
  bar.append(fill);
  group.append(labels, bar);
  actions.append(exportButton);
  panel.append(messageRow, group, actions);
  root.append(picture, panel);

  function draw() {
    const line = hasError(state.error) ? errorLine : statusLine;
    if (line === errorLine) {
      errorLine.textContent = texts.errorPrefix + state.error;
      errorLine.title = errorLine.textContent;
    } else {
      statusLine.textContent = state.message === undefined || state.message === null ? "" : String(state.message);
      statusLine.title = statusLine.textContent;
    }
    if (messageRow.firstChild !== line) {
      while (messageRow.firstChild) messageRow.removeChild(messageRow.firstChild);
      messageRow.appendChild(line);
    }

    const value = percentOf(state.progress);
    percent.textContent = Math.round(value) + "%";
    bar.setAttribute("aria-valuenow", String(value));
    fill.style.transform = "translateX(-" + (100 - value) + "%)";
    picture.style.backgroundImage = 'url("' + state.picture + '")';
  }

  function applyAppearance() {
    const dark = isDark();
    document.documentElement.classList.toggle("dark", dark);
    state.picture = pictureFor(language, dark);
    draw();
  }

  function runStepTimer(step) {
    const marks = state.marks;
    const now = Date.now();
    if (step === STEP_DOWNLOAD_START) {
      marks.downloadStart = now;
    } else if (step === STEP_DOWNLOAD_END) {
      marks.downloadEnd = now;
      marks.installStart = now;
      logInfo("Download completed in " + (marks.downloadEnd - marks.downloadStart) / 1000 + " seconds");
    } else if (step === STEP_COMPLETE) {
      marks.installEnd = now;
      logInfo("Installation completed in " + (marks.installEnd - marks.installStart) / 1000 + " seconds");
      logInfo("Total process completed in " + (marks.installEnd - marks.downloadStart) / 1000 + " seconds");
    }
  }

  function onProgress(event) {
    console.log("Progress event:", event);
    const record = (event && event.payload) || {};
    const previousStep = state.step;
    state.step = record.step;
    state.progress = record.progress;
    state.message = record.message;
    state.error = record.error;
    if (state.step !== previousStep) runStepTimer(state.step);
    draw();
  }

  container.append(root);
  draw();

  applyAppearance();
  const stopAppearance = onMediaChange(darkQuery(), applyAppearance);

  const progressSubscription = listen(PROGRESS_EVENT, onProgress);

  runStepTimer(STEP_DOWNLOAD_START);

  if (!started) {
    started = true;
    logInfo("web: start_download_app_and_install");
    invoke("download_app_and_install").catch((error) => console.error("Download failed:", error));
  }

  return {
    element: root,
    unmount() {
      progressSubscription.cancel();
      stopAppearance();
      root.remove();
    },
  };
}

// ---------------------------------------------------------------------------
// Page start-up: the record mirror first, so that nothing logged while the
// view starts is missed, then the view itself.

listen(RECORD_EVENT, mirrorRecord);

const mountPoint = document.getElementById("root");
export const installerView = mountPoint ? mountInstallerView(mountPoint) : null;
