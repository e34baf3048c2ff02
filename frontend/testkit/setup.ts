// Every unit test file, with or without a document: vitest's own waits get the long limit.
import { vi } from "vitest";
import { waitLimitMs } from "./waitLimit";

const waitFor = vi.waitFor;
vi.waitFor = ((callback, options) =>
  waitFor(callback, typeof options === "number" ? options : { timeout: waitLimitMs, ...options })) as typeof vi.waitFor;
