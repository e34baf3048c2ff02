import { expect, it } from "vitest";
import { savedOriginsFromBare, savedOriginsOf } from "./savedOrigins";

it("saved origins keep only well-formed entries and only forwards with an id", () => {
  const bare = { a: { origin: "manual", sessionId: "s1" }, b: { origin: "auto", sessionId: 5 }, c: { origin: "other" }, "": { origin: "auto" }, d: null };
  expect(savedOriginsFromBare(bare)).toEqual({ a: { origin: "manual", sessionId: "s1" }, b: { origin: "auto", sessionId: null } });
  for (const bad of [null, [], "x", 3]) expect(savedOriginsFromBare(bad)).toEqual({});
  expect(savedOriginsOf([{ id: "", origin: "auto", sessionId: null }, { id: "f1", origin: "manual", sessionId: "s" }])).toEqual({ f1: { origin: "manual", sessionId: "s" } });
});
