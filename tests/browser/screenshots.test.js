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

const CASES = [
  { name: "zh-light", locale: "zh-CN", colorScheme: "light", message: "正在下载... 37%" },
  { name: "zh-dark", locale: "zh-CN", colorScheme: "dark", message: "正在下载... 37%" },
  { name: "en-light", locale: "en-US", colorScheme: "light", message: "Downloading... 37%" },
  { name: "en-dark", locale: "en-US", colorScheme: "dark", message: "Downloading... 37%" },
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

describe("screenshots", () => {
  for (const c of CASES) {
    it(`${c.name} matches its reference`, async () => {
      const { context, page } = await openInstaller(browser, server.origin, c);
      try {
        await progress(page, "Downloading", 37, c.message);
        // The picture must be decoded and painted before the shot.
        await page.evaluate(async () => {
          const url = document.querySelector(".installer-picture").style.backgroundImage.slice(5, -2);
          const img = new Image();
          img.src = url;
          await img.decode();
        });
        await finishTransitions(page);
        const shot = await page.screenshot({ animations: "disabled", caret: "hide" });
        await writeFile(path.join(ARTIFACTS_DIR, `${c.name}.png`), shot);

        const reference = path.join(REFERENCE_DIR, `${c.name}.png`);
        if (UPDATE) {
          await writeFile(reference, shot);
          return;
        }
        const result = comparePngs(shot, await readFile(reference));
        assert.ok(result.sameSize, `size ${result.size} differs from the reference's ${result.referenceSize}`);
        if (result.share > MAX_SHARE) {
          await writeFile(path.join(ARTIFACTS_DIR, `${c.name}.diff.png`), result.diffPng);
        }
        assert.ok(
          result.share <= MAX_SHARE,
          `${result.differing} pixels (${(result.share * 100).toFixed(2)} %) differ from ${reference}; ` +
            `see ${ARTIFACTS_DIR}/${c.name}.png and ${c.name}.diff.png`,
        );
      } finally {
        await context.close();
      }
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
