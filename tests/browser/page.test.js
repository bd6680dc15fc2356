// The installer page in a real browser: Debian's chromium against the page
// served from frontend/ on loopback, with the shell's own bridge script over a
// recording stand-in for the native side. Each case gets a fresh browser
// context.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { startFrontendServer } from "./support/server.js";
import {
  launchChromium,
  openInstaller,
  bridgeCalls,
  deliver,
  progress,
  panelState,
  finishTransitions,
} from "./support/browser.js";

const SCRIPT = "/assets/index-CWNlxMln.js";

let server;
let browser;
const contexts = [];

before(async () => {
  server = await startFrontendServer();
  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

async function open(opts) {
  const session = await openInstaller(browser, server.origin, opts);
  contexts.push(session.context);
  return session;
}

// Closes the contexts a case opened (a failed case leaves them to the browser's close).
async function closeAll() {
  while (contexts.length) await contexts.pop().close();
}

const invocations = (calls, cmd) => calls.filter((c) => c.cmd === cmd);
const logLines = (calls) => invocations(calls, "plugin:log|log").map((c) => c.args);
const ignorable = (msg) => msg.text().includes("Failed to load resource"); // the browser's own favicon request

describe("the document", () => {
  it("declares language, encoding, viewport, title, root, script and style sheet", async () => {
    const { page } = await open();
    const doc = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name="viewport"]').content,
      title: document.title,
      rootChildren: document.getElementById("root").children.length,
      script: document.querySelector('script[type="module"]').getAttribute("src"),
      css: document.querySelector('link[rel="stylesheet"]').getAttribute("href"),
    }));
    assert.deepEqual(doc, {
      lang: "zh-CN",
      charset: "UTF-8",
      viewport: "width=device-width, initial-scale=1.0",
      title: "柯韦下载器",
      rootChildren: 1, // the view the script rendered into the empty container
      script: SCRIPT,
      css: "/assets/index-CRm_nX0e.css",
    });
    await closeAll();
  });

  it("serves the four pictures as 1600 × 984 palette PNGs", async () => {
    for (const name of ["korvel_install", "korvel_install_dark", "korvel_install_en", "korvel_install_dark_en"]) {
      const res = await fetch(`${server.origin}/${name}.png`);
      assert.equal(res.status, 200, name);
      const png = Buffer.from(await res.arrayBuffer());
      assert.equal(png.readUInt32BE(16), 1600, `${name} width`);
      assert.equal(png.readUInt32BE(20), 984, `${name} height`);
      assert.equal(png[25], 3, `${name} colour type (3 = palette)`);
    }
  });
});

describe("start-up", () => {
  it("shows the initial state: empty status line, 0% and an empty bar", async () => {
    const { page, pageErrors } = await open({ locale: "en-US" });
    await finishTransitions(page);
    const s = await panelState(page);
    assert.equal(s.status, "");
    assert.equal(s.error, null);
    assert.equal(s.percent, "0%");
    assert.equal(s.ariaNow, "0");
    assert.equal(s.filled, 0);
    assert.equal(s.exportText, "export log");
    assert.deepEqual(pageErrors, []);
    await closeAll();
  });

  it("listens to records first, then progress, logs the start line, then invokes the run once", async () => {
    const { page } = await open();
    const calls = await bridgeCalls(page);
    assert.deepEqual(
      calls.map((c) => [c.cmd, c.args.event]),
      [
        ["plugin:event|listen", "log://record"],
        ["plugin:event|listen", "progress"],
        ["plugin:log|log", undefined],
        ["download_app_and_install", undefined],
      ],
    );
    const start = calls[2].args;
    assert.equal(start.level, 3);
    assert.equal(start.message, "web: start_download_app_and_install");
    assert.match(start.location, new RegExp(`^mountInstallerView@${server.origin}${SCRIPT}:\\d+:\\d+$`));
    assert.deepEqual(calls[3].args, {});
    await closeAll();
  });

  it("invokes the run once per load even when the view is set up twice, and again after a reload", async () => {
    const { page } = await open();
    const second = await page.evaluate(async (script) => {
      const m = await import(script);
      const host = document.createElement("div");
      document.body.append(host);
      window.__secondView = m.mountInstallerView(host);
      return document.querySelectorAll(".installer").length;
    }, SCRIPT);
    assert.equal(second, 2);
    let calls = await bridgeCalls(page);
    assert.equal(invocations(calls, "download_app_and_install").length, 1);
    assert.equal(
      logLines(calls).filter((l) => l.message === "web: start_download_app_and_install").length,
      1,
    );
    // Both views follow the events.
    await progress(page, "Downloading", 12, "Downloading... 12%");
    const percents = await page.$$eval(".installer-progress-percent", (els) => els.map((e) => e.textContent));
    assert.deepEqual(percents, ["12%", "12%"]);

    await page.reload();
    await page.waitForSelector(".installer");
    calls = await bridgeCalls(page);
    assert.equal(invocations(calls, "download_app_and_install").length, 1);
    await closeAll();
  });

  it("writes a failed run to the console only", async () => {
    const failure = "Failed to fetch version info: connection refused";
    const { page, consoleMessages } = await open({ bridge: { downloadFailure: failure } });
    const failed = await waitForConsole(consoleMessages, (m) => m.text().startsWith("Download failed:"));
    assert.equal(failed.type(), "error");
    assert.equal(await failed.args()[1].jsonValue(), failure);
    const s = await panelState(page);
    assert.equal(s.status, "");
    assert.equal(s.error, null);
    assert.equal(s.percent, "0%");
    await closeAll();
  });
});

// Console messages arrive asynchronously from the browser process.
async function waitForConsole(messages, pred) {
  for (let i = 0; i < 200; i++) {
    const found = messages.find(pred);
    if (found) return found;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail("console message not seen: " + messages.map((m) => m.text()).join(" | "));
}

describe("progress records", () => {
  it("shows the rounded percentage, the bar share and the progress bar's value", async () => {
    const { page } = await open();
    const cases = [
      { value: 37.5, percent: "38%" },
      { value: 99.4, percent: "99%" },
      { value: 0.5, percent: "1%" },
      { value: 7, percent: "7%" },
      { value: 100, percent: "100%" },
    ];
    for (const c of cases) {
      await progress(page, "Downloading", c.value, `Downloading... ${Math.trunc(c.value)}%`);
      await finishTransitions(page);
      const s = await panelState(page);
      assert.equal(s.percent, c.percent, `percentage for ${c.value}`);
      assert.equal(s.ariaNow, String(c.value), `aria-valuenow for ${c.value}`);
      assert.ok(Math.abs(s.filled - c.value / 100) < 0.002, `bar share for ${c.value}: ${s.filled}`);
      assert.equal(s.status, `Downloading... ${Math.trunc(c.value)}%`);
    }
    await closeAll();
  });

  it("mirrors each event to the console with the whole event", async () => {
    const { page, consoleMessages } = await open();
    const record = { step: "Copying", progress: 50, message: "Installing application...", error: null };
    await deliver(page, "progress", record);
    const msg = await waitForConsole(consoleMessages, (m) => m.text().startsWith("Progress event:"));
    const event = await msg.args()[1].jsonValue();
    assert.equal(event.event, "progress");
    assert.deepEqual(event.payload, record);
    await closeAll();
  });

  for (const { locale, prefix } of [
    { locale: "zh-CN", prefix: "错误: " },
    { locale: "en-US", prefix: "Error: " },
  ]) {
    it(`shows an error line with "${prefix}" in place of the status line until a clean record (${locale})`, async () => {
      const { page } = await open({ locale });
      await progress(page, "Downloading", 40, "Downloading... 40%");
      const text = "Failed to download file: connection reset";
      await progress(page, "Downloading", 0, text, text);
      let s = await panelState(page);
      assert.equal(s.error, prefix + text);
      assert.equal(s.status, null, "the status line is hidden while the error shows");
      assert.equal(s.percent, "0%");
      assert.equal(await page.$$eval(".installer-message > *", (els) => els.length), 1);
      const weight = await page.$eval(".installer-error", (e) => getComputedStyle(e).fontWeight);
      assert.equal(weight, "600");

      await progress(page, "Downloading", 41, "Downloading... 41%");
      s = await panelState(page);
      assert.equal(s.error, null);
      assert.equal(s.status, "Downloading... 41%");
      await closeAll();
    });
  }

  it("keeps a long error on one line so the export button stays inside the window", async () => {
    const { page } = await open({ locale: "en-US" });
    const text =
      "Failed to fetch version info: Failed to fetch version info: Could not connect to server: " +
      "Failed to connect to 127.0.0.1 port 18080 after 0 ms: Couldn't connect to server";
    await progress(page, "Downloading", 0, text, text);
    const box = await page.evaluate(() => {
      const error = document.querySelector(".installer-error");
      const button = document.querySelector(".installer-export").getBoundingClientRect();
      return { height: error.getBoundingClientRect().height, title: error.title, buttonBottom: button.bottom };
    });
    assert.equal(box.height, 20);
    assert.equal(box.title, "Error: " + text, "the whole text stays available as the tooltip");
    assert.ok(box.buttonBottom <= 640, `export button ends at ${box.buttonBottom}`);
    await closeAll();
  });

  it("treats an absent, null or empty error as no error", async () => {
    const { page } = await open({ locale: "zh-CN" });
    const records = [
      { step: "Downloading", progress: 10, message: "正在下载... 10%", error: "" },
      { step: "Downloading", progress: 11, message: "正在下载... 11%", error: null },
      { step: "Downloading", progress: 12, message: "正在下载... 12%" },
    ];
    for (const r of records) {
      await deliver(page, "progress", r);
      const s = await panelState(page);
      assert.equal(s.error, null, JSON.stringify(r));
      assert.equal(s.status, r.message);
    }
    await closeAll();
  });
});

// The error line as the eye and the layout see it.
function errorLine(page) {
  return page.evaluate(() => {
    const line = document.querySelector(".installer-error");
    const shown = line.querySelector(".installer-error-shown");
    return {
      shown: shown.textContent,
      title: line.title,
      height: line.getBoundingClientRect().height,
      room: line.clientWidth,
      width: shown.getBoundingClientRect().width,
      // The box's own end ellipsis would show: the fitted text must never need it.
      overflows: line.scrollWidth > line.clientWidth,
    };
  });
}

// Offsets (in UTF-16 units) at which a person's characters begin or end.
function graphemeBoundaries(text) {
  const out = new Set([0]);
  for (const s of new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text)) {
    out.add(s.index + s.segment.length);
  }
  return out;
}

// Failure texts stack their prefixes, so the cause comes last.
const LONG_FAILURE =
  "Failed to download the installer package: Failed to download file: Failed to fetch version info: " +
  "Could not connect to server: Failed to connect to 127.0.0.1 port 18080 after 0 ms: Connection refused";

describe("error line", () => {
  const cases = [
    {
      name: "English words",
      locale: "en-US",
      prefix: "Error: ",
      text: LONG_FAILURE,
      start: "Error: Failed to download the installer",
      cause: ": Connection refused",
      atWords: true,
    },
    {
      name: "Chinese text",
      locale: "zh-CN",
      prefix: "错误: ",
      text:
        "解压失败: 归档文件已损坏，无法读取中央目录中的第一千二百三十四个条目，请删除缓存后重新下载安装程序，" +
        "如果问题仍然存在请联系技术支持并附上日志文件：权限被拒绝",
      start: "错误: 解压失败: 归档文件",
      cause: "日志文件：权限被拒绝",
    },
    {
      name: "emoji and accents that must not be split",
      locale: "en-US",
      prefix: "Error: ",
      text: "Failed to open " + "👩‍💻e\u0301🇨🇳".repeat(60) + " denied",
      start: "Error: Failed to open 👩‍💻",
      cause: "🇨🇳 denied",
    },
  ];

  for (const c of cases) {
    it(`cuts a long error in the middle, keeping its start and its cause (${c.name})`, async () => {
      const { page } = await open({ locale: c.locale });
      const whole = c.prefix + c.text;
      // Shown, replaced by a clean record, then shown again: the same cut each time.
      await progress(page, "Downloading", 0, c.text, c.text);
      const first = await errorLine(page);
      await progress(page, "Downloading", 3, "Downloading... 3%");
      await progress(page, "Downloading", 0, c.text, c.text);
      const line = await errorLine(page);
      assert.deepEqual(line, first);

      assert.equal(line.title, whole, "the tooltip keeps the whole text");
      assert.equal(line.height, 20, "one line");
      assert.equal(line.overflows, false, `fitted text ${line.width} px in ${line.room} px`);
      const parts = line.shown.split("…");
      assert.equal(parts.length, 2, `one ellipsis in ${JSON.stringify(line.shown)}`);
      const [head, tail] = parts;
      assert.ok(head.startsWith(c.start), `start kept: ${JSON.stringify(head)}`);
      assert.ok(tail.endsWith(c.cause), `cause kept: ${JSON.stringify(tail)}`);
      assert.ok(whole.startsWith(head) && whole.endsWith(tail), "both parts come from the text");
      assert.ok(head.length + tail.length < whole.length);
      const bounds = graphemeBoundaries(whole);
      assert.ok(bounds.has(head.length), "the start ends between two characters");
      assert.ok(bounds.has(whole.length - tail.length), "the end begins between two characters");
      assert.ok(line.width >= 0.75 * line.room, `the text uses its room: ${line.width} of ${line.room} px`);
      if (c.atWords) assert.match(line.shown, / … /, "cut between words");
      await closeAll();
    });
  }

  it("shows a text that fits whole, also after a long one", async () => {
    const { page } = await open({ locale: "en-US" });
    await progress(page, "Downloading", 0, LONG_FAILURE, LONG_FAILURE);
    for (const text of ["Failed to download file: Connection refused", "x"]) {
      await progress(page, "Downloading", 0, text, text);
      const line = await errorLine(page);
      assert.equal(line.shown, "Error: " + text);
      assert.equal(line.title, "Error: " + text);
      assert.equal(line.overflows, false);
    }
    await closeAll();
  });
});

describe("accessibility", () => {
  for (const { locale, lang, label, prefix } of [
    { locale: "zh-CN", lang: "zh-CN", label: "下载进度", prefix: "错误: " },
    { locale: "en-US", lang: "en", label: "Download Progress", prefix: "Error: " },
  ]) {
    it(`announces the whole error, names the bar by its label and marks the view as ${lang}`, async () => {
      const { page } = await open({ locale });
      const langs = await page.evaluate(() => ({
        document: document.documentElement.lang,
        view: document.querySelector(".installer").lang,
      }));
      assert.deepEqual(langs, { document: "zh-CN", view: lang });

      const bar = page.getByRole("progressbar", { name: label, exact: true });
      assert.equal(await bar.count(), 1, "the bar's accessible name is its label");
      await progress(page, "Downloading", 37.5, "Downloading... 37%");
      assert.equal(await bar.getAttribute("aria-valuenow"), "37.5");
      assert.equal(await bar.getAttribute("aria-valuetext"), "38%", "read as the label beside it shows it");

      assert.equal(await page.getByRole("alert").count(), 0, "no alert while all is well");
      const text = LONG_FAILURE;
      await progress(page, "Downloading", 0, text, text);
      const alert = page.getByRole("alert");
      assert.equal(await alert.count(), 1);
      assert.equal(await alert.evaluate((e) => e.className), "installer-error");
      const spoken = await page.locator(".installer-message").ariaSnapshot();
      assert.ok(spoken.includes(prefix + text), `the whole text is read: ${spoken}`);
      assert.ok(!spoken.includes("…"), `the cut is not read: ${spoken}`);
      await closeAll();
    });
  }
});

describe("language", () => {
  const cases = [
    { name: "zh-CN", opts: { locale: "zh-CN" }, lang: "zh" },
    { name: "zh-HK", opts: { locale: "zh-HK" }, lang: "zh" },
    { name: "zh-TW", opts: { locale: "zh-TW" }, lang: "zh" },
    { name: "ZH-Hant", opts: { languages: { language: "ZH-Hant", languages: ["ZH-Hant"] } }, lang: "zh" },
    { name: "en-GB", opts: { locale: "en-GB" }, lang: "en" },
    { name: "fr-FR", opts: { locale: "fr-FR" }, lang: "en" },
    { name: "ja", opts: { locale: "ja" }, lang: "en" },
    { name: "no language at all", opts: { languages: { language: "", languages: [] } }, lang: "en" },
    { name: "only a language list (zh-TW)", opts: { languages: { language: "", languages: ["zh-TW", "en"] } }, lang: "zh" },
  ];
  const expected = {
    zh: { label: "下载进度", exportText: "导出日志", light: "/korvel_install.png", dark: "/korvel_install_dark.png" },
    en: { label: "Download Progress", exportText: "export log", light: "/korvel_install_en.png", dark: "/korvel_install_dark_en.png" },
  };

  for (const c of cases) {
    it(`${c.name} gives the ${c.lang} texts and pictures`, async () => {
      const want = expected[c.lang];
      const { page } = await open({ ...c.opts, colorScheme: "light" });
      let s = await panelState(page);
      assert.equal(s.label, want.label);
      assert.equal(s.exportText, want.exportText);
      assert.equal(s.picture, `url("${want.light}")`);
      assert.equal(await page.title(), "柯韦下载器");
      await page.emulateMedia({ colorScheme: "dark" });
      await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
      s = await panelState(page);
      assert.equal(s.picture, `url("${want.dark}")`);
      assert.equal(s.label, want.label, "the texts keep the language chosen at start");
      await closeAll();
    });
  }
});

// Colours as the browser computes them, per element and appearance.
const COLOURS = [
  { what: "status line", sel: ".installer-status", prop: "color", light: "oklch(0.373 0.034 259.733)", dark: "oklch(0.928 0.006 264.531)" },
  { what: "progress label", sel: ".installer-progress-label", prop: "color", light: "oklch(0.446 0.03 256.802)", dark: "oklch(0.872 0.01 258.338)" },
  { what: "percentage", sel: ".installer-progress-percent", prop: "color", light: "oklch(0.446 0.03 256.802)", dark: "oklch(0.872 0.01 258.338)" },
  { what: "track", sel: ".installer-bar", prop: "background-color", light: "oklch(0.872 0.01 258.338 / 0.6)", dark: "oklch(0.446 0.03 256.802 / 0.4)" },
  { what: "fill", sel: ".installer-bar-fill", prop: "background-color", light: "oklch(0.623 0.214 259.815)", dark: "oklch(0.707 0.165 254.624)" },
  { what: "export button", sel: ".installer-export", prop: "color", light: "oklch(0.551 0.027 264.364)", dark: "oklch(0.707 0.022 261.325)" },
  { what: "panel top border", sel: ".installer-panel", prop: "border-top-color", light: "rgba(255, 255, 255, 0.3)", dark: "oklch(0.446 0.03 256.802 / 0.3)" },
  {
    what: "panel background",
    sel: ".installer-panel",
    prop: "background-image",
    light: "linear-gradient(to top, rgba(255, 255, 255, 0.95), rgba(255, 255, 255, 0.9), rgba(255, 255, 255, 0.85))",
    dark: "linear-gradient(to top, rgba(0, 0, 0, 0.8), oklch(0.21 0.034 264.665 / 0.7), oklch(0.21 0.034 264.665 / 0.6))",
  },
  { what: "document background", sel: "body", prop: "background-color", light: "rgb(255, 255, 255)", dark: "oklch(0.145 0 0)" },
];

const ERROR_COLOUR = { light: "oklch(0.577 0.245 27.325)", dark: "oklch(0.704 0.191 22.216)" };
const BUTTON_HOVER = { light: "oklch(0.373 0.034 259.733)", dark: "oklch(0.872 0.01 258.338)" };

async function computedColours(page) {
  await finishTransitions(page);
  return page.evaluate(
    (rows) => rows.map((r) => getComputedStyle(document.querySelector(r.sel)).getPropertyValue(r.prop)),
    COLOURS,
  );
}

async function errorColour(page) {
  const text = "boom";
  await progress(page, "Downloading", 0, text, text);
  const colour = await page.$eval(".installer-error", (e) => getComputedStyle(e).color);
  await progress(page, "Downloading", 0, "");
  return colour;
}

async function hoverColour(page) {
  await page.hover(".installer-export");
  await finishTransitions(page);
  const colour = await page.$eval(".installer-export", (e) => getComputedStyle(e).color);
  await page.mouse.move(10, 10);
  await finishTransitions(page);
  return colour;
}

describe("appearance", () => {
  for (const scheme of ["light", "dark"]) {
    it(`uses the ${scheme} colours`, async () => {
      const { page } = await open({ colorScheme: scheme });
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), scheme === "dark");
      assert.deepEqual(
        await computedColours(page),
        COLOURS.map((c) => c[scheme]),
      );
      assert.equal(await errorColour(page), ERROR_COLOUR[scheme]);
      assert.equal(await hoverColour(page), BUTTON_HOVER[scheme]);
      await closeAll();
    });
  }

  it("switches to dark and back mid-run, keeping the progress and the texts", async () => {
    const { page } = await open({ locale: "zh-CN", colorScheme: "light" });
    await progress(page, "Downloading", 42, "正在下载... 42%");
    await finishTransitions(page);
    const before = await panelState(page);
    assert.equal(before.picture, 'url("/korvel_install.png")');

    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
    const dark = await panelState(page);
    assert.equal(dark.picture, 'url("/korvel_install_dark.png")');
    assert.deepEqual({ ...dark, picture: null, dark: null }, { ...before, picture: null, dark: null });
    assert.deepEqual(await computedColours(page), COLOURS.map((c) => c.dark));

    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => !document.documentElement.classList.contains("dark"));
    const light = await panelState(page);
    assert.equal(light.picture, 'url("/korvel_install.png")');
    assert.equal(light.percent, "42%");
    assert.deepEqual(await computedColours(page), COLOURS.map((c) => c.light));
    await closeAll();
  });
});

describe("layout", () => {
  it("stacks a 512-pixel picture area over the 128-pixel panel in the 900 × 640 window", async () => {
    const { page } = await open();
    const geo = await page.evaluate(() => {
      const rect = (s) => {
        const r = document.querySelector(s).getBoundingClientRect();
        return [r.x, r.y, r.width, r.height];
      };
      const css = (s, ...props) => {
        const cs = getComputedStyle(document.querySelector(s));
        return Object.fromEntries(props.map((p) => [p, cs.getPropertyValue(p)]));
      };
      return {
        view: rect(".installer"),
        picture: rect(".installer-picture"),
        panel: rect(".installer-panel"),
        bar: rect(".installer-bar"),
        pictureCss: css(".installer-picture", "background-size", "background-position", "background-repeat"),
        viewCss: css(".installer", "overflow"),
        panelCss: css(".installer-panel", "padding", "border-top-width", "border-top-style", "backdrop-filter"),
        statusCss: css(".installer-status", "font-size", "line-height", "font-weight", "text-align"),
        labelCss: css(".installer-progress-label", "font-size", "line-height", "font-weight"),
        percentCss: css(".installer-progress-percent", "font-weight"),
        barCss: css(".installer-bar", "height", "border-top-left-radius", "overflow"),
        fillCss: css(".installer-bar-fill", "transition-property", "transition-duration", "transition-timing-function"),
        buttonCss: css(".installer-export", "font-size", "line-height", "font-weight", "cursor", "border-top-style", "background-color", "transition-duration"),
        font: css("body", "font-family")["font-family"],
        labelRight: document.querySelector(".installer-progress-percent").getBoundingClientRect().right,
        buttonRight: document.querySelector(".installer-export").getBoundingClientRect().right,
        role: document.querySelector(".installer-bar").getAttribute("role"),
        min: document.querySelector(".installer-bar").getAttribute("aria-valuemin"),
        max: document.querySelector(".installer-bar").getAttribute("aria-valuemax"),
      };
    });
    assert.deepEqual(geo.view, [0, 0, 900, 640]);
    assert.deepEqual(geo.picture, [0, 0, 900, 512]);
    assert.deepEqual(geo.panel, [0, 512, 900, 128]);
    assert.deepEqual(geo.bar, [32, geo.bar[1], 836, 8]);
    assert.deepEqual(geo.pictureCss, { "background-size": "cover", "background-position": "50% 50%", "background-repeat": "no-repeat" });
    assert.deepEqual(geo.viewCss, { overflow: "hidden" });
    assert.deepEqual(geo.panelCss, { padding: "20px 32px", "border-top-width": "1px", "border-top-style": "solid", "backdrop-filter": "blur(12px)" });
    assert.deepEqual(geo.statusCss, { "font-size": "14px", "line-height": "20px", "font-weight": "500", "text-align": "center" });
    assert.deepEqual(geo.labelCss, { "font-size": "12px", "line-height": "16px", "font-weight": "500" });
    assert.deepEqual(geo.percentCss, { "font-weight": "600" });
    assert.deepEqual(geo.barCss, { height: "8px", "border-top-left-radius": "9999px", overflow: "hidden" });
    assert.deepEqual(geo.fillCss, {
      "transition-property": "transform",
      "transition-duration": "0.15s",
      "transition-timing-function": "cubic-bezier(0.4, 0, 0.2, 1)",
    });
    assert.deepEqual(geo.buttonCss, {
      "font-size": "12px",
      "line-height": "16px",
      "font-weight": "500",
      cursor: "pointer",
      "border-top-style": "none",
      "background-color": "rgba(0, 0, 0, 0)",
      "transition-duration": "0.2s",
    });
    assert.match(geo.font, /system-ui/);
    assert.match(geo.font, /sans-serif$/);
    assert.equal(geo.labelRight, 868, "percentage at the right edge of the content");
    assert.equal(geo.buttonRight, 868, "export button at the right edge of the content");
    assert.deepEqual([geo.role, geo.min, geo.max], ["progressbar", "0", "100"]);

    // The shift of the fill is what animates.
    await progress(page, "Downloading", 37.5, "Downloading... 37%");
    assert.equal(await page.$eval(".installer-bar-fill", (e) => e.style.transform), "translateX(-62.5%)");
    await closeAll();
  });
});

// The export button's focus ring, per appearance.
const FOCUS_RING = { light: "oklch(0.623 0.214 259.815)", dark: "oklch(0.707 0.165 254.624)" };

function outline(page) {
  return page.$eval(".installer-export", (b) => {
    const cs = getComputedStyle(b);
    return { style: cs.outlineStyle, width: cs.outlineWidth, color: cs.outlineColor, offset: cs.outlineOffset };
  });
}

describe("export button", () => {
  for (const scheme of ["light", "dark"]) {
    it(`is reached with Tab, shows its focus ring and exports on Enter and Space (${scheme})`, async () => {
      const { page } = await open({ colorScheme: scheme });
      await finishTransitions(page);
      const unfocused = await outline(page);
      // WebKit leaves buttons out of the Tab order unless they carry a tabindex.
      assert.equal(await page.$eval(".installer-export", (b) => b.getAttribute("tabindex")), "0");

      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.className), "installer-export");
      const focused = await outline(page);
      assert.notDeepEqual(focused, unfocused);
      assert.deepEqual(focused, { style: "solid", width: "2px", color: FOCUS_RING[scheme], offset: "2px" });

      await page.keyboard.press("Enter");
      await page.keyboard.press("Space");
      assert.equal(invocations(await bridgeCalls(page), "export_logs").length, 2);

      // A press with the pointer focuses the button without the ring.
      await page.mouse.click(10, 10);
      await page.click(".installer-export");
      assert.equal((await outline(page)).style, "none");
      assert.equal(invocations(await bridgeCalls(page), "export_logs").length, 3);
      await closeAll();
    });
  }


  it("invokes export_logs once per press, also during the run, and is never disabled", async () => {
    const { page } = await open();
    await progress(page, "Downloading", 20, "Downloading... 20%");
    for (let i = 0; i < 3; i++) await page.click(".installer-export");
    const calls = await bridgeCalls(page);
    const exports = invocations(calls, "export_logs");
    assert.equal(exports.length, 3);
    for (const e of exports) assert.deepEqual(e.args, {});
    assert.equal(await page.$eval(".installer-export", (b) => b.disabled), false);
    assert.equal((await panelState(page)).percent, "20%", "pressing changes nothing on the page");
    await closeAll();
  });
});

describe("step timers", () => {
  const T0 = Date.UTC(2025, 2, 7, 9, 5, 0);

  it("logs download, installation and total times through the log command; repeated steps keep the marks", async () => {
    const { page } = await open({ beforeLoad: (p) => p.clock.setFixedTime(T0) });
    const at = async (ms, step, value, message, error = null) => {
      await page.clock.setFixedTime(T0 + ms);
      await progress(page, step, value, message, error);
    };
    await at(3000, "Downloading", 10, "Downloading... 10%"); // same step as at start: no new start mark
    await at(5000, "Downloading", 50, "Downloading... 50%");
    await at(7250, "Extracting", 0, "Extracting ZIP..."); // download ends, installation starts
    await at(8000, "Extracting", 0, "Extracting ZIP..."); // repeated: no second line, marks kept
    await at(9000, "Copying", 50, "Installing application...");
    await at(19500, "Complete", 100, "Installation completed");
    await at(25000, "Complete", 100, "Installation completed");

    const lines = logLines(await bridgeCalls(page)).filter((l) => l.message !== "web: start_download_app_and_install");
    assert.deepEqual(
      lines.map((l) => [l.level, l.message]),
      [
        [3, "Download completed in 7.25 seconds"],
        [3, "Installation completed in 12.25 seconds"],
        [3, "Total process completed in 19.5 seconds"],
      ],
    );
    for (const l of lines) {
      assert.match(l.location, new RegExp(`^runStepTimer@${server.origin}${SCRIPT}:\\d+:\\d+$`));
    }
    await closeAll();
  });

  it("writes whole seconds without decimals and times a complete run without extraction from zero", async () => {
    // A run that reaches "Complete" without "Extracting" has no installation
    // start mark; the line then measures from 0, as the marks start out.
    const { page } = await open({ beforeLoad: (p) => p.clock.setFixedTime(T0) });
    await page.clock.setFixedTime(T0 + 30000);
    await progress(page, "Complete", 100, "Installation completed");
    const lines = logLines(await bridgeCalls(page)).map((l) => l.message);
    assert.deepEqual(lines.slice(1), [
      `Installation completed in ${(T0 + 30000) / 1000} seconds`,
      "Total process completed in 30 seconds",
    ]);
    await closeAll();
  });

  it("accepts any step text without logging", async () => {
    const { page } = await open();
    await progress(page, "Mounting", 30, "Mounting...");
    await progress(page, "Verifying", 60, "Verifying...");
    const s = await panelState(page);
    assert.equal(s.status, "Verifying...");
    assert.equal(s.percent, "60%");
    assert.equal(logLines(await bridgeCalls(page)).length, 1); // the start line only
    await closeAll();
  });
});

describe("log records", () => {
  it("mirrors each record to the console at its level without colour escapes", async () => {
    const { page, consoleMessages } = await open();
    const cases = [
      { level: 1, type: "log" },
      { level: 2, type: "debug" },
      { level: 3, type: "info" },
      { level: 4, type: "warning" },
      { level: 5, type: "error" },
    ];
    for (const c of cases) {
      const line = `[2025-03-07][09:05:00][L${c.level}][korvel_downloader_lib] record ${c.level}`;
      await deliver(page, "log://record", { level: c.level, message: `\u001b[1;3${c.level}m${line}\u001b[0m \u001b]8;;x\u0007` });
      const msg = await waitForConsole(consoleMessages, (m) => m.text().includes(`record ${c.level}`));
      assert.equal(msg.type(), c.type, `level ${c.level}`);
      assert.equal(msg.text(), line + " ");
    }
    await closeAll();
  });

  it("stays subscribed once while views come and go; removing every view undoes their subscriptions", async () => {
    const { page, consoleMessages } = await open({ colorScheme: "light" });
    const setup = await page.evaluate(async (script) => {
      const m = await import(script);
      const host = document.createElement("div");
      document.body.append(host);
      const second = m.mountInstallerView(host);
      // The second view goes before its listener id has even arrived.
      second.unmount();
      m.installerView.unmount();
      await new Promise((r) => setTimeout(r, 0));
      return {
        views: document.querySelectorAll(".installer").length,
        progressListeners: window.__fakeNative.listenerCount("progress"),
        recordListeners: window.__fakeNative.listenerCount("log://record"),
      };
    }, SCRIPT);
    assert.deepEqual(setup, { views: 0, progressListeners: 0, recordListeners: 1 });

    const calls = await bridgeCalls(page);
    const listens = invocations(calls, "plugin:event|listen");
    const unlistens = invocations(calls, "plugin:event|unlisten");
    assert.equal(listens.filter((c) => c.args.event === "log://record").length, 1);
    assert.deepEqual(
      unlistens.map((c) => [c.args.event, c.args.id]).sort(),
      listens.filter((c) => c.args.event === "progress").map((c) => [c.args.event, c.answer.value]).sort(),
    );

    // No appearance subscription is left either: once a listener of our own
    // has seen the change, any left-over one would have run too.
    const changed = page.evaluate(
      () =>
        new Promise((resolve) =>
          window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", (e) => resolve(e.matches)),
        ),
    );
    await page.emulateMedia({ colorScheme: "dark" });
    assert.equal(await changed, true);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), false);

    await deliver(page, "log://record", { level: 3, message: "still listening" });
    await waitForConsole(consoleMessages, (m) => m.text() === "still listening");
    await closeAll();
  });
});

describe("console", () => {
  it("stays free of page errors through a whole run", async () => {
    const { page, pageErrors, consoleMessages } = await open({ locale: "zh-CN" });
    await progress(page, "Downloading", 100, "使用缓存文件...");
    await progress(page, "Extracting", 0, "正在解压...");
    await progress(page, "Copying", 50, "正在安装应用...");
    await progress(page, "Complete", 100, "安装完成");
    const s = await panelState(page);
    assert.equal(s.status, "安装完成");
    assert.equal(s.percent, "100%");
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(
      consoleMessages.filter((m) => m.type() === "error" && !ignorable(m)).map((m) => m.text()),
      [],
    );
    await closeAll();
  });
});
