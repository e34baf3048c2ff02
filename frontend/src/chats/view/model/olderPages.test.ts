import { describe, expect, it } from "vitest";
import { olderStep } from "./olderPages";

const at = (over: Partial<Parameters<typeof olderStep>[0]> = {}) =>
  olderStep({ older: "idle", olderLeft: true, scrollTop: 0, viewport: 500, touching: false, sinceMovedMs: 1000, ...over });

describe("older pages of a transcript", () => {
  it.each([
    ["idle within 12 viewports of the top: read", at({ scrollTop: 6000 }), { kind: "fetch" }],
    ["farther than 12 viewports: nothing", at({ scrollTop: 6001 }), { kind: "none" }],
    ["nothing older left: nothing", at({ olderLeft: false }), { kind: "none" }],
    ["a failed read is read again", at({ older: "failed" }), { kind: "fetch" }],
    ["a read in flight: nothing", at({ older: "loading" }), { kind: "none" }],
    ["ready and still for 150 ms: put in front", at({ older: "ready", sinceMovedMs: 150 }), { kind: "apply" }],
    ["ready 40 ms after a scroll: wait the rest", at({ older: "ready", sinceMovedMs: 40 }), { kind: "wait", ms: 110 }],
    ["ready 140 ms after a scroll: wait at least a frame", at({ older: "ready", sinceMovedMs: 140 }), { kind: "wait", ms: 16 }],
    ["ready under a finger: wait", at({ older: "ready", touching: true, sinceMovedMs: 1000 }), { kind: "wait", ms: 16 }],
  ] as const)("%s", (_n, got, want) => expect(got).toEqual(want));
});
