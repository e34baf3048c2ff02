import { describe, expect, it } from "vitest";
import {
  errorText, isIncompatible, isInvalidParams, isMethodNotFound, isNotConnected, isTimeout, isUnknownParam, needsInteractive,
} from "./errors";

describe("error text", () => {
  const circular: Record<string, unknown> = { kind: "x" };
  circular.self = circular;
  const cases: Array<[string, unknown, string]> = [
    ["a text as it is", "Couldn't reach the site.", "Couldn't reach the site."],
    ["an exception's message", new TypeError("bad thing"), "bad thing"],
    ["an exception without message", new RangeError(""), "RangeError"],
    ["an rpc error's message", { type: "rpc", code: -32000, message: "session not found" }, "session not found"],
    ["a transport error", { type: "transport", message: "pipe closed" }, "pipe closed"],
    ["incompatible with versions", { type: "incompatible", gateway: "0.9.0", expected: "1.2.0" },
      "Gateway is incompatible (gateway 0.9.0 · app expects 1.2.0)"],
    ["incompatible without versions", { type: "incompatible", gateway: "" }, "Gateway is incompatible (gateway unknown · app expects unknown)"],
    ["local timeout", { type: "timeout", host_id: "local", ms: 8000 }, "The local gateway did not answer within 8s"],
    ["remote timeout rounds", { type: "timeout", host_id: "p2p:ab", ms: 25600 }, 'Gateway "p2p:ab" did not answer within 26s'],
    ["not connected shows as JSON", { type: "not_connected", host_id: "local" }, '{"type":"not_connected","host_id":"local"}'],
    ["an empty message falls to JSON", { type: "protocol_mismatch", message: "", client: 1, gateway: 2 },
      '{"type":"protocol_mismatch","message":"","client":1,"gateway":2}'],
    ["an object that is not JSON", circular, "[object Object]"],
    ["a number", 42, "42"],
    ["undefined", undefined, "undefined"],
    ["null", null, "null"],
  ];
  it.each(cases)("%s", (_name, value, want) => {
    expect(errorText(value)).toBe(want);
  });
});

describe("error predicates", () => {
  const rows: Array<[string, unknown, Record<string, boolean>]> = [
    ["incompatible", { type: "incompatible" }, { incompatible: true, timeout: false }],
    ["timeout", { type: "timeout", host_id: "local", ms: 8000 }, { timeout: true, notConnected: false }],
    ["not connected", { type: "not_connected", host_id: "x" }, { notConnected: true }],
    ["method not found", { type: "rpc", code: -32601, message: "no" }, { methodNotFound: true, invalid: false }],
    ["unknown fresh", { type: "rpc", code: -32602, message: "unknown field `fresh`" }, { invalid: true, fresh: true, tail: false }],
    ["invalid without a name", { type: "rpc", code: -32602, message: "bad" }, { invalid: true, fresh: false }],
    ["name without backquotes", { code: -32602, message: "unknown field fresh" }, { fresh: false }],
    ["needs interactive true", { message: "x", needs_interactive: true }, { interactive: true }],
    ["needs interactive false", { message: "x", needs_interactive: false }, { interactive: false }],
    ["a text", "timeout", { timeout: false, incompatible: false, interactive: false }],
  ];
  it.each(rows)("%s", (_n, e, want) => {
    const got: Record<string, boolean> = {
      incompatible: isIncompatible(e), timeout: isTimeout(e), notConnected: isNotConnected(e),
      methodNotFound: isMethodNotFound(e), invalid: isInvalidParams(e), fresh: isUnknownParam(e, "fresh"),
      tail: isUnknownParam(e, "tail_items"), interactive: needsInteractive(e),
    };
    for (const [k, v] of Object.entries(want)) expect(got[k], k).toBe(v);
  });
});
