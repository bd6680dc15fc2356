// Every script the installer's window runs must parse on macOS 10.13, whose
// system web view (Safari 11's WebKit) knows ECMAScript 2017 and nothing
// later. A newer construct there is not a warning: the whole script is
// dropped, and with it, say, the alert routing or the link opener.
//
// Parses the page bundle under frontend/ and the injected page scripts under
// src/shell/page_scripts/ with acorn at ecmaVersion 2017 and names
// file:line:column of the first newer construct in each. A script the page
// loads with type="module", and whatever such a script imports, is parsed as
// a module; everything else as a classic script, as the web view runs it.
//
// usage: node es2017_check.js <source dir>

import * as acorn from "acorn";
import fs from "node:fs";
import path from "node:path";

const ECMA_VERSION = 2017;

// The check has to reject what it exists to catch, and accept what 10.13
// runs; a parser set to a later edition would pass everything silently.
const PROBES = [
  { name: "nullish coalescing", code: "const a = b ?? 1;", module: false, ok: false },
  { name: "catch without binding", code: "try { f(); } catch { g(); }", module: false, ok: false },
  { name: "optional chaining", code: "const a = b?.c;", module: false, ok: false },
  { name: "object spread", code: "const a = { ...b };", module: false, ok: false },
  { name: "object rest", code: "const { a, ...rest } = b;", module: false, ok: false },
  { name: "async iteration", code: "async function f() { for await (const x of y) {} }", module: false, ok: false },
  { name: "regexp named group", code: "const r = /(?<year>\\d+)/;", module: false, ok: false },
  { name: "regexp dotAll flag", code: "const r = /a.b/s;", module: false, ok: false },
  { name: "regexp lookbehind", code: "const r = /(?<=a)b/;", module: false, ok: false },
  { name: "class field", code: "class A { x = 1; }", module: false, ok: false },
  { name: "numeric separator", code: "const n = 1_000;", module: false, ok: false },
  { name: "bigint", code: "const n = 1n;", module: false, ok: false },
  { name: "dynamic import", code: "import('./a.js');", module: true, ok: false },
  { name: "import.meta", code: "const u = import.meta.url;", module: true, ok: false },
  { name: "logical assignment", code: "a ||= b;", module: false, ok: false },
  { name: "import in a classic script", code: "import { a } from './a.js';", module: false, ok: false },
  {
    name: "what Safari 11 runs",
    code:
      "async function f(o) { const { a, b: [c] } = o; await g(`${a}${c}`);" +
      " return Object.entries({ a }).map(([k, v]) => k + v); }\n" +
      "class A extends B { static m(...x) { return super.m(...x); } }\n" +
      "const s = new Set([1]); for (const x of s) { h(x ** 2); }",
    module: false,
    ok: true,
  },
  {
    name: "a module's imports and exports",
    code: "import { a } from './a.js';\nexport const b = a;\nexport default function () {}",
    module: true,
    ok: true,
  },
];

function parse(code, isModule) {
  return acorn.parse(code, {
    ecmaVersion: ECMA_VERSION,
    sourceType: isModule ? "module" : "script",
    locations: true,
  });
}

function checkProbes() {
  const wrong = [];
  for (const probe of PROBES) {
    let parsed = true;
    try {
      parse(probe.code, probe.module);
    } catch (e) {
      if (!(e instanceof SyntaxError)) {
        throw e;
      }
      parsed = false;
    }
    if (parsed !== probe.ok) {
      wrong.push(`probe "${probe.name}" should ${probe.ok ? "parse" : "be rejected"}`);
    }
  }
  return wrong;
}

function jsFilesUnder(dir) {
  const out = [];
  if (!fs.existsSync(dir)) {
    return out;
  }
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== "node_modules") {
        out.push(...jsFilesUnder(full));
      }
    } else if (/\.m?js$/.test(entry.name)) {
      out.push(full);
    }
  }
  return out;
}

// The web root is frontend/ itself: "/assets/x.js" and "./x.js" both resolve
// against the folder that holds the referring file or the root.
function resolveReference(root, fromDir, ref) {
  const clean = ref.split(/[?#]/)[0];
  if (/^[a-z][a-z0-9+.-]*:/i.test(clean)) {
    return null;
  }
  return path.resolve(path.join(clean.startsWith("/") ? root : fromDir, clean));
}

function moduleEntries(root) {
  const entries = [];
  for (const html of fs.readdirSync(root).filter((n) => n.endsWith(".html"))) {
    const text = fs.readFileSync(path.join(root, html), "utf8");
    for (const tag of text.match(/<script\b[^>]*>/gi) || []) {
      const src = /\bsrc\s*=\s*["']([^"']+)["']/i.exec(tag);
      if (src && /\btype\s*=\s*["']?module\b/i.test(tag)) {
        const file = resolveReference(root, root, src[1]);
        if (file) {
          entries.push(file);
        }
      }
    }
  }
  return entries;
}

function importsOf(ast) {
  const out = [];
  for (const node of ast.body) {
    if (
      (node.type === "ImportDeclaration" || node.type === "ExportNamedDeclaration" || node.type === "ExportAllDeclaration") &&
      node.source
    ) {
      out.push(node.source.value);
    }
  }
  return out;
}

function main() {
  const sourceDir = path.resolve(process.argv[2] || path.join(import.meta.dirname, "..", "..", ".."));
  const frontend = path.join(sourceDir, "frontend");
  const pageScripts = path.join(sourceDir, "src", "shell", "page_scripts");

  const problems = checkProbes();
  if (problems.length) {
    for (const p of problems) {
      console.log(`es2017 check: ${p}`);
    }
    console.log("es2017 check: the parser does not hold scripts to ECMAScript 2017");
    return 1;
  }

  const files = [...jsFilesUnder(frontend), ...jsFilesUnder(pageScripts)].sort();
  if (!files.length) {
    console.log(`es2017 check: no scripts under ${frontend} or ${pageScripts}`);
    return 1;
  }
  const modules = new Set(files.filter((f) => f.endsWith(".mjs")));
  const pending = moduleEntries(frontend);
  const failures = [];
  const checked = new Set();

  const check = (file, isModule) => {
    checked.add(file);
    const rel = path.relative(sourceDir, file);
    let ast;
    try {
      ast = parse(fs.readFileSync(file, "utf8"), isModule);
    } catch (e) {
      if (!(e instanceof SyntaxError) || !e.loc) {
        throw e;
      }
      const message = e.message.replace(/ \(\d+:\d+\)$/, "");
      failures.push(`${rel}:${e.loc.line}:${e.loc.column + 1}: ${message} (not ECMAScript ${ECMA_VERSION})`);
      return;
    }
    console.log(`ok    ${rel} (${isModule ? "module" : "script"})`);
    if (isModule) {
      for (const ref of importsOf(ast)) {
        const target = resolveReference(frontend, path.dirname(file), ref);
        if (target) {
          pending.push(target);
        }
      }
    }
  };

  // Modules first, following their imports, so a chunk the entry imports is
  // not taken for a classic script.
  while (pending.length) {
    const file = pending.shift();
    if (checked.has(file)) {
      continue;
    }
    if (!fs.existsSync(file)) {
      failures.push(`${path.relative(sourceDir, file)}: referenced as a module but missing`);
      checked.add(file);
      continue;
    }
    check(file, true);
  }
  for (const file of files) {
    if (!checked.has(file)) {
      check(file, modules.has(file));
    }
  }

  for (const f of failures) {
    console.log(f);
  }
  console.log(`\n${checked.size - failures.length} of ${checked.size} scripts parse as ECMAScript ${ECMA_VERSION}`);
  return failures.length ? 1 : 0;
}

process.exitCode = main();
