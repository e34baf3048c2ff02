// What the browser suites build from the page's sources: the page itself when it is not built,
// and modules bundled as one classic script (the fake native side, benchmarks' in-page code).
import { existsSync } from "node:fs";
import { join, resolve } from "node:path";
import { build } from "vite";

const root = resolve(import.meta.dirname, "..");

export async function ensureBuilt(): Promise<void> {
  if (!existsSync(join(root, "dist", "index.html"))) await build({ root, logLevel: "error" });
}

/** A module of the page's sources and everything it imports, built as one classic script that sets the global `name`. */
export async function classicScript(entry: string, name: string, minify = false): Promise<string> {
  const out = await build({
    root,
    logLevel: "error",
    configFile: false,
    build: {
      write: false,
      minify,
      lib: { entry: join(root, entry), formats: ["iife"], name, fileName: name },
    },
  });
  const result = (Array.isArray(out) ? out[0] : out) as { output: Array<{ type: string; code?: string }> };
  const chunk = result.output.find((o) => o.type === "chunk");
  if (!chunk?.code) throw new Error(`building ${entry} gave no script`);
  return chunk.code;
}

/** The fake bridge as one classic script. */
export const buildFakeBridge = (): Promise<string> => classicScript("testkit/fakeBridgeEntry.ts", "palvFakeBridge");
