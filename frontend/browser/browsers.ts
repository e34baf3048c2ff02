// Once per run: one Chromium per worker, which every test file that worker runs connects to
// (each file used to start and stop its own). Every test still opens a fresh context in it.
import { chromium } from "playwright-core";
import type { TestProject } from "vitest/node";
import { chromiumOptions } from "./chromium";

declare module "vitest" {
  export interface ProvidedContext {
    /** One browser server endpoint per worker, indexed by VITEST_POOL_ID - 1. */
    browsers: string[];
  }
}

export default async function setup(project: TestProject): Promise<() => Promise<void>> {
  // Without file parallelism vitest resolves maxWorkers to 1.
  const servers = await Promise.all(Array.from({ length: project.config.maxWorkers }, () => chromium.launchServer(chromiumOptions())));
  project.provide("browsers", servers.map((s) => s.wsEndpoint()));
  return async () => {
    await Promise.all(servers.map((s) => s.close()));
  };
}
