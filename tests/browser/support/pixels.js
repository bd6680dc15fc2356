// Compares two PNG screenshots pixel by pixel. Small differences in glyph
// anti-aliasing between runs are tolerated per pixel (`channelTolerance`) and
// as a share of the picture (`maxShare`); a wrong colour, picture or text
// position moves far more pixels than that.
import { PNG } from "pngjs";

export function comparePngs(actualBytes, referenceBytes, { channelTolerance = 32 } = {}) {
  const a = PNG.sync.read(actualBytes);
  const b = PNG.sync.read(referenceBytes);
  if (a.width !== b.width || a.height !== b.height) {
    return { sameSize: false, size: [a.width, a.height], referenceSize: [b.width, b.height] };
  }
  const diff = new PNG({ width: a.width, height: a.height });
  let differing = 0;
  for (let i = 0; i < a.data.length; i += 4) {
    const delta = Math.max(
      Math.abs(a.data[i] - b.data[i]),
      Math.abs(a.data[i + 1] - b.data[i + 1]),
      Math.abs(a.data[i + 2] - b.data[i + 2]),
      Math.abs(a.data[i + 3] - b.data[i + 3]),
    );
    const bad = delta > channelTolerance;
    if (bad) differing++;
    // The diff picture: differing pixels red over a faded copy of the reference.
    diff.data[i] = bad ? 255 : 128 + (b.data[i] >> 1);
    diff.data[i + 1] = bad ? 0 : 128 + (b.data[i + 1] >> 1);
    diff.data[i + 2] = bad ? 0 : 128 + (b.data[i + 2] >> 1);
    diff.data[i + 3] = 255;
  }
  return {
    sameSize: true,
    differing,
    share: differing / (a.width * a.height),
    diffPng: PNG.sync.write(diff),
  };
}
