// Debian's chromium driven through playwright-core; no browser is downloaded.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { fakeNative } from "./native.js";

// The bridge script the shell injects into the window, as shipped.
export const SHIPPED_BRIDGE = path.resolve(
  path.dirname(fileURLToPath(import.meta.url)),
  "../../../src/shell/page_scripts/bridge.js",
);

export const CHROMIUM = process.env.KORVEL_CHROMIUM || "/usr/bin/chromium";
export const VIEWPORT = { width: 900, height: 640 };

export function launchChromium() {
  // Playwright gives every launch a fresh temporary profile (--user-data-dir)
  // and removes it on close.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Replaces what the browser reports as its preferred languages; `language`
// may be "" and `languages` [] for a browser that states none.
function overrideLanguages({ language, languages }) {
  Object.defineProperty(Navigator.prototype, "language", { get: () => language, configurable: true });
  Object.defineProperty(Navigator.prototype, "languages", { get: () => languages, configurable: true });
}

/**
 * Opens the installer page in a new context with the shipped bridge over a
 * fake native side.
 *   locale       the browser's locale (navigator.language), e.g. "zh-CN"
 *   languages    { language, languages } to override navigator's values
 *   colorScheme  "light" or "dark"
 *   bridge       options for the fake native side, e.g. { downloadFailure: "..." }
 *   beforeLoad   async (page) => {} run before navigation (clock, console)
 */
export async function openInstaller(browser, origin, opts = {}) {
  const context = await browser.newContext({
    viewport: VIEWPORT,
    locale: opts.locale || "en-US",
    colorScheme: opts.colorScheme || "light",
  });
  const page = await context.newPage();
  const consoleMessages = [];
  page.on("console", (msg) => consoleMessages.push(msg));
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(err));
  if (opts.languages) await page.addInitScript(overrideLanguages, opts.languages);
  await page.addInitScript(fakeNative, opts.bridge || {});
  await page.addInitScript({ path: SHIPPED_BRIDGE });
  if (opts.beforeLoad) await opts.beforeLoad(page);
  await page.goto(`${origin}/index.html`);
  await page.waitForSelector(".installer");
  return { context, page, consoleMessages, pageErrors };
}

// Every call the page posted, in order: { id, cmd, args, answer? }.
export const bridgeCalls = (page) => page.evaluate(() => window.__fakeNative.calls);

// Sends an event as the shell does, once the answers under way have arrived;
// false when the page does not listen to it.
export const deliver = (page, event, payload) =>
  page.evaluate(
    async ([e, p]) => {
      await window.__fakeNative.settled();
      return window.__fakeNative.deliver(e, p);
    },
    [event, payload],
  );

export const progress = (page, step, value, message, error = null) =>
  deliver(page, "progress", { step, progress: value, message, error });

// Lets CSS transitions reach their end, so geometry and colours can be read
// at their final values without waiting.
export const finishTransitions = (page) =>
  page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));

// What the panel shows, read from the DOM.
export function panelState(page) {
  return page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const status = q(".installer-status");
    const error = q(".installer-error");
    const track = q(".installer-bar").getBoundingClientRect();
    const fill = q(".installer-bar-fill").getBoundingClientRect();
    return {
      status: status ? status.textContent : null,
      // The error line shows a fitted copy of its text; the whole text is its
      // tooltip and what assistive technology reads.
      error: error ? error.querySelector(".installer-error-shown").textContent : null,
      percent: q(".installer-progress-percent").textContent,
      label: q(".installer-progress-label").textContent,
      exportText: q(".installer-export").textContent,
      ariaNow: q(".installer-bar").getAttribute("aria-valuenow"),
      // Share of the track covered by the fill, 0..1.
      filled: Math.max(0, Math.min(fill.right, track.right) - track.left) / track.width,
      picture: q(".installer-picture").style.backgroundImage,
      dark: document.documentElement.classList.contains("dark"),
    };
  });
}
