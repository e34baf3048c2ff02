import "fake-indexeddb/auto";
import { afterEach, vi } from "vitest";
import { cleanup } from "@testing-library/react";
import { configure } from "@testing-library/dom";

// A wait for the page to catch up (a chunk that loads, an engine that starts) ends when what it
// waits for happens; on a loaded two-core machine that can take many seconds, so it may take
// nearly the whole test's time (the test timeout in vite.config.ts) instead of the libraries'
// one second. A wait that names its own limit keeps it.
const waitLimitMs = 45_000;
configure({ asyncUtilTimeout: waitLimitMs });
const waitFor = vi.waitFor;
vi.waitFor = ((callback, options) =>
  waitFor(callback, typeof options === "number" ? options : { timeout: waitLimitMs, ...options })) as typeof vi.waitFor;

afterEach(() => {
  cleanup();
  delete (window as unknown as { __PALVENOR_INTERNALS__?: unknown }).__PALVENOR_INTERNALS__;
  localStorage.clear();
  sessionStorage.clear();
});
