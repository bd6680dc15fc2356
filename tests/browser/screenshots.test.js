// The installer window as a person sees it, in each language and appearance,
// against committed reference screenshots (tests/browser/reference/).
//
// After an intended change of the page, renew the references with
//   KORVEL_UPDATE_REFERENCES=1 node --test screenshots.test.js
// and look at them before committing. Every run leaves its screenshots (and a
// diff picture for a mismatch) in $KORVEL_ARTIFACTS_DIR, or a temporary folder.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startFrontendServer } from "./support/server.js";
import { launchChromium, openInstaller, progress, finishTransitions } from "./support/browser.js";
import { comparePngs } from "./support/pixels.js";

const REFERENCE_DIR = path.join(path.dirname(fileURLToPath(import.meta.url)), "reference");
const ARTIFACTS_DIR = process.env.KORVEL_ARTIFACTS_DIR || path.join(os.tmpdir(), "korvel-browser-artifacts");
const UPDATE = process.env.KORVEL_UPDATE_REFERENCES === "1";
// Share of pixels allowed to differ beyond the per-pixel tolerance.
const MAX_SHARE = 0.005;

// The window during a download, in each language and appearance.
const CASES = [
  { name: "zh-light", locale: "zh-CN", colorScheme: "light", message: "正在下载... 37%" },
  { name: "zh-dark", locale: "zh-CN", colorScheme: "dark", message: "正在下载... 37%" },
  { name: "en-light", locale: "en-US", colorScheme: "light", message: "Downloading... 37%" },
  { name: "en-dark", locale: "en-US", colorScheme: "dark", message: "Downloading... 37%" },
];

// Details that move too few pixels to show in a whole-window shot, taken of
// their part of the window: the panel with a failure cut in the middle, and
// the export button with its keyboard focus ring.
const PANEL = { x: 0, y: 512, width: 900, height: 128 };
const BUTTON_ROW = { x: 740, y: 590, width: 160, height: 44 };
const LONG_FAILURE =
  "Failed to download the installer package: Failed to download file: Failed to fetch version info: " +
  "Could not connect to server: Failed to connect to 127.0.0.1 port 18080 after 0 ms: Connection refused";
const LONG_CHINESE_FAILURE =
  "解压失败: 归档文件已损坏，无法读取中央目录中的第一千二百三十四个条目，请删除缓存后重新下载安装程序，" +
  "如果问题仍然存在请联系技术支持并附上日志文件：权限被拒绝";
const failWith = (text) => (page) => progress(page, "Downloading", 0, text, text);
const focusWithTab = (page) => page.keyboard.press("Tab");

const DETAILS = [
  { name: "en-light-long-error", locale: "en-US", colorScheme: "light", clip: PANEL, act: failWith(LONG_FAILURE) },
  { name: "en-dark-long-error", locale: "en-US", colorScheme: "dark", clip: PANEL, act: failWith(LONG_FAILURE) },
  {
    name: "zh-light-long-error",
    locale: "zh-CN",
    colorScheme: "light",
    message: "正在下载... 37%",
    clip: PANEL,
    act: failWith(LONG_FAILURE),
  },
  {
    name: "zh-dark-long-chinese-error",
    locale: "zh-CN",
    colorScheme: "dark",
    message: "正在下载... 37%",
    clip: PANEL,
    act: failWith(LONG_CHINESE_FAILURE),
  },
  { name: "en-light-button-focused", locale: "en-US", colorScheme: "light", clip: BUTTON_ROW, act: focusWithTab },
  { name: "en-dark-button-focused", locale: "en-US", colorScheme: "dark", clip: BUTTON_ROW, act: focusWithTab },
];

let server;
let browser;

before(async () => {
  server = await startFrontendServer();
  browser = await launchChromium();
  await mkdir(ARTIFACTS_DIR, { recursive: true });
  if (UPDATE) await mkdir(REFERENCE_DIR, { recursive: true });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

// The window at 37 % as the case shows it, then after the case's action.
async function shoot(c, act) {
  const { context, page } = await openInstaller(browser, server.origin, c);
  try {
    await progress(page, "Downloading", 37, c.message || "Downloading... 37%");
    // The picture must be decoded and painted before the shot.
    await page.evaluate(async () => {
      const url = document.querySelector(".installer-picture").style.backgroundImage.slice(5, -2);
      const img = new Image();
      img.src = url;
      await img.decode();
    });
    const take = async () => {
      await finishTransitions(page);
      return page.screenshot({ animations: "disabled", caret: "hide", clip: c.clip });
    };
    const before = await take();
    if (!act) return { before };
    await act(page);
    return { before, after: await take() };
  } finally {
    await context.close();
  }
}

async function matchReference(name, shot) {
  await writeFile(path.join(ARTIFACTS_DIR, `${name}.png`), shot);
  const reference = path.join(REFERENCE_DIR, `${name}.png`);
  if (UPDATE) {
    await writeFile(reference, shot);
    return;
  }
  const result = comparePngs(shot, await readFile(reference));
  assert.ok(result.sameSize, `size ${result.size} differs from the reference's ${result.referenceSize}`);
  if (result.share > MAX_SHARE) {
    await writeFile(path.join(ARTIFACTS_DIR, `${name}.diff.png`), result.diffPng);
  }
  assert.ok(
    result.share <= MAX_SHARE,
    `${result.differing} pixels (${(result.share * 100).toFixed(2)} %) differ from ${reference}; ` +
      `see ${ARTIFACTS_DIR}/${name}.png and ${name}.diff.png`,
  );
}

describe("screenshots", () => {
  for (const c of CASES) {
    it(`${c.name} matches its reference`, async () => {
      const { before } = await shoot(c);
      await matchReference(c.name, before);
    });
  }

  for (const c of DETAILS) {
    it(`${c.name} matches its reference`, async () => {
      const { before, after } = await shoot(c, c.act);
      await matchReference(c.name, after);
      // Guards the tolerance here too: the detail must stand out from the part
      // of the window it was taken of.
      const r = comparePngs(before, after);
      assert.ok(r.share > 4 * MAX_SHARE, `${c.name} hardly differs from the plain window: ${r.share}`);
    });
  }

  it("tells the appearances and languages apart", async () => {
    // Guards the tolerance itself: the references of different cases must
    // differ by far more than it allows.
    const refs = await Promise.all(CASES.map((c) => readFile(path.join(REFERENCE_DIR, `${c.name}.png`))));
    for (let i = 0; i < refs.length; i++) {
      for (let j = i + 1; j < refs.length; j++) {
        const r = comparePngs(refs[i], refs[j]);
        assert.ok(r.share > 4 * MAX_SHARE, `${CASES[i].name} vs ${CASES[j].name}: only ${r.share}`);
      }
    }
  });
});
