#!/usr/bin/env node
// Prints the size of the page's entry chunk and of every other chunk of the built page
// (frontend/dist), and fails when the entry chunk is above its budget or when the document does
// not ask for one of the page's fonts with it (text laid out before its font is in is laid out
// in the system's fallback fonts first, whose lookup held the window's first screen).
//   node bench/page_bundle.mjs [dist-dir]
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const entryBudgetBytes = 450_000;

const here = fileURLToPath(new URL(".", import.meta.url));
const dist = resolve(process.argv[2] ?? join(here, "..", "frontend", "dist"));

function files(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...files(p));
    else out.push(p);
  }
  return out;
}

let html;
try {
  html = readFileSync(join(dist, "index.html"), "utf8");
} catch {
  console.error(`page_bundle: no built page at ${dist} (run npm run build in frontend/)`);
  process.exit(2);
}

// The entry is the module script the page loads; its own static imports load with it.
const entrySrc = /<script[^>]*type="module"[^>]*src="([^"]+)"/.exec(html)?.[1];
if (!entrySrc) {
  console.error("page_bundle: index.html names no module script");
  process.exit(2);
}
const entryPath = join(dist, entrySrc.replace(/^\//, ""));
const preloaded = [...html.matchAll(/<link[^>]*rel="modulepreload"[^>]*href="([^"]+)"/g)].map((m) => join(dist, m[1].replace(/^\//, "")));

const kb = (n) => `${(n / 1000).toFixed(1)} KB`;
const chunks = files(dist)
  .filter((p) => /\.(m?js|css)$/.test(p))
  .map((p) => ({ path: p, bytes: statSync(p).size }))
  .sort((a, b) => b.bytes - a.bytes);

const entryBytes = statSync(entryPath).size + preloaded.reduce((s, p) => s + statSync(p).size, 0);
console.log(`entry chunk: ${relative(dist, entryPath)} ${kb(statSync(entryPath).size)}`);
for (const p of preloaded) console.log(`  preloaded with it: ${relative(dist, p)} ${kb(statSync(p).size)}`);
console.log(`entry total: ${kb(entryBytes)} (budget ${kb(entryBudgetBytes)}, ${((entryBytes / entryBudgetBytes) * 100).toFixed(0)} %)`);
console.log("chunks:");
for (const c of chunks) console.log(`  ${kb(c.bytes).padStart(10)}  ${relative(dist, c.path)}`);
const total = chunks.reduce((s, c) => s + c.bytes, 0);
console.log(`all chunks: ${kb(total)} in ${chunks.length} files`);

if (entryBytes > entryBudgetBytes) {
  console.error(`page_bundle: the entry chunk is ${kb(entryBytes)}, above the ${kb(entryBudgetBytes)} budget: load screens and heavy libraries on demand`);
  process.exit(1);
}

const fontsPreloaded = new Set([...html.matchAll(/<link[^>]*rel="preload"[^>]*href="([^"]+)"[^>]*as="font"/g)].map((m) => m[1]));
const fontsLate = files(dist)
  .filter((p) => p.endsWith(".woff2"))
  .map((p) => `/${relative(dist, p)}`)
  .filter((href) => !fontsPreloaded.has(href));
if (fontsLate.length > 0) {
  console.error(`page_bundle: index.html does not preload ${fontsLate.join(", ")}: the first screen would wait for the fallback fonts`);
  process.exit(1);
}
