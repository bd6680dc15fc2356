// The screenshot comparison of the page tests, for the real-window tests as
// well, so both judge pictures by one tolerance model:
//
//   node compare_png.js [--exact] ACTUAL REFERENCE [DIFF.png]
//
// prints the number of pixels beyond the per-pixel tolerance (none with
// --exact) and writes the picture of the differences; exits 2 when the two
// cannot be compared.
import { readFileSync, writeFileSync } from "node:fs";
import { comparePngs } from "./pixels.js";

const args = process.argv.slice(2);
const exact = args[0] === "--exact";
const [actual, reference, diff] = exact ? args.slice(1) : args;
let result;
try {
  const options = exact ? { channelTolerance: 0 } : {};
  result = comparePngs(readFileSync(actual), readFileSync(reference), options);
} catch (err) {
  process.stderr.write(`${err.message}\n`);
  process.exit(2);
}
if (!result.sameSize) {
  process.stderr.write(`sizes differ: ${result.size} against ${result.referenceSize}\n`);
  process.exit(2);
}
if (diff) writeFileSync(diff, result.diffPng);
process.stdout.write(`${result.differing}\n`);
