// Once per run, before any browser test file: the page is built if it is not (files running side
// by side would each build it into the same folder), and the fake native side is bundled once and
// handed to every file, which each used to bundle it again.
import type { TestProject } from "vitest/node";
import { buildFakeBridge, ensureBuilt } from "./pageBuild";

declare module "vitest" {
  export interface ProvidedContext {
    /** The fake bridge as one classic script. */
    fakeBridge: string;
  }
}

export default async function setup(project: TestProject): Promise<void> {
  await ensureBuilt();
  project.provide("fakeBridge", await buildFakeBridge());
}
