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

// What the view's root declares, so that assistive technology reads the
// texts in the language they are written in.
const LANGUAGE_TAGS = { zh: "zh-CN", en: "en" };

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
// Fitting a failure text into its one-line box.
//
// Failure texts stack their prefixes ("Failed to download file: Failed to
// fetch …: Connection refused"), so the cause comes last. A box that ends in
// an ellipsis would hide exactly that; the middle goes instead.

const ELLIPSIS = "\u2026";
// How far a cut may move back to fall between two words rather than inside one.
const WORD_SNAP = 12;

// The characters a person sees (grapheme clusters), so that a cut never parts
// a letter from its accent or halves an emoji. Older WebKit lacks
// Intl.Segmenter; code points are the next best unit there.
function characters(text) {
  if (typeof Intl === "object" && typeof Intl.Segmenter === "function") {
    const segments = new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text);
    return Array.from(segments, (s) => s.segment);
  }
  return Array.from(text);
}

function isSpace(ch) {
  return /^\s+$/.test(ch);
}

// The first `count` characters, ending after a space when one is near.
function headOf(chars, count) {
  for (let i = count - 1; i >= Math.max(1, count - WORD_SNAP); i--) {
    if (isSpace(chars[i])) return chars.slice(0, i + 1).join("");
  }
  return chars.slice(0, count).join("");
}

// The last `count` characters, starting with a space when one is near.
function tailOf(chars, count) {
  const from = chars.length - count;
  for (let i = from; i < Math.min(chars.length - 1, from + WORD_SNAP); i++) {
    if (isSpace(chars[i])) return chars.slice(i).join("");
  }
  return chars.slice(from).join("");
}

// `keep` characters of `chars` around an ellipsis; the cause at the end gets
// the odd one.
function middleCut(chars, keep) {
  const head = Math.floor(keep / 2);
  return headOf(chars, head) + ELLIPSIS + tailOf(chars, keep - head);
}

// Writes `text` into `shown`, an inline element alone in the one-line `box`,
// cut in the middle when it is wider than the box. Measures with the box's
// own font, so it holds for any script. A box that is not laid out (width 0)
// gets the whole text.
function fitMiddle(box, shown, text) {
  shown.textContent = text;
  const room = box.clientWidth;
  const fits = () => shown.getBoundingClientRect().width <= room;
  if (room <= 0 || fits()) return;
  const chars = characters(text);
  // The widest cut that fits: widths grow with the number of kept characters.
  let best = ELLIPSIS;
  let low = 0;
  let high = chars.length - 1;
  while (low <= high) {
    const keep = Math.floor((low + high) / 2);
    shown.textContent = middleCut(chars, keep);
    if (fits()) {
      best = shown.textContent;
      low = keep + 1;
    } else {
      high = keep - 1;
    }
  }
  shown.textContent = best;
}

// ---------------------------------------------------------------------------
// The installer view.

// The run is started once for the life of the page, however often a view is
// set up; a reload starts from scratch.
let started = false;
// Gives each view's label an id of its own for the bar to point at.
let viewCount = 0;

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
  // The error line shows a copy of its text fitted to the box; assistive
  // technology hears the whole text from a hidden twin instead.
  const errorLine = element("p", "installer-error");
  const errorShown = element("span", "installer-error-shown");
  const errorWhole = element("span", "installer-error-whole");
  const group = element("div", "installer-progress");
  const labels = element("div", "installer-progress-labels");
  const label = element("span", "installer-progress-label", texts.progressLabel);
  const percent = element("span", "installer-progress-percent");
  const bar = element("div", "installer-bar");
  const fill = element("div", "installer-bar-fill");
  const actions = element("div", "installer-actions");
  const exportButton = element("button", "installer-export", texts.exportButton);

  viewCount += 1;
  root.lang = LANGUAGE_TAGS[language];
  errorLine.setAttribute("role", "alert");
  errorShown.setAttribute("aria-hidden", "true");
  errorLine.append(errorShown, errorWhole);
  label.id = "installer-progress-label-" + viewCount;
  bar.setAttribute("role", "progressbar");
  bar.setAttribute("aria-labelledby", label.id);
  bar.setAttribute("aria-valuemin", "0");
  bar.setAttribute("aria-valuemax", "100");
  exportButton.type = "button";
  // WebKit leaves buttons out of the Tab order unless the user turned on
  // keyboard access to all controls; an explicit tabindex puts it back.
  exportButton.tabIndex = 0;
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

  // Fitting needs the line in the document, so it runs after the swap. The
  // whole text is only rewritten when it changes: every rewrite of an alert
  // is announced again.
  function fitError() {
    if (messageRow.firstChild !== errorLine) return;
    const whole = errorLine.title;
    if (errorWhole.textContent !== whole) errorWhole.textContent = whole;
    fitMiddle(errorLine, errorShown, whole);
  }

  function draw() {
    const line = hasError(state.error) ? errorLine : statusLine;
    if (line === errorLine) {
      errorLine.title = texts.errorPrefix + state.error;
    } else {
      statusLine.textContent = state.message === undefined || state.message === null ? "" : String(state.message);
      statusLine.title = statusLine.textContent;
    }
    if (messageRow.firstChild !== line) {
      while (messageRow.firstChild) messageRow.removeChild(messageRow.firstChild);
      messageRow.appendChild(line);
    }
    fitError();

    const value = percentOf(state.progress);
    percent.textContent = Math.round(value) + "%";
    bar.setAttribute("aria-valuenow", String(value));
    bar.setAttribute("aria-valuetext", percent.textContent);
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
  // The window has a fixed size, but zooming changes the room in the box.
  window.addEventListener("resize", fitError);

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
      window.removeEventListener("resize", fitError);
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
