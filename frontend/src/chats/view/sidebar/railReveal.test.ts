import { describe, expect, it } from "vitest";
import { railGroups } from "./railReveal";

const item = (kind: string, key: string) => ({ kind, key });

describe("each rail item's drawn group", () => {
  it.each([
    {
      name: "grouped by project: a project's rows, forks and more line are in its group",
      items: [item("project", "p:a"), item("chat", "c:1"), item("chat", "c:2"), item("more", "m:a"), item("project", "p:b"), item("chat", "c:3")],
      groups: { "p:a": 0, "c:1": 0, "c:2": 0, "m:a": 0, "p:b": 1, "c:3": 1 },
    },
    {
      name: "a project with no rows shown (collapsed) is a group of its own",
      items: [item("project", "p:a"), item("project", "p:b"), item("chat", "c:1")],
      groups: { "p:a": 0, "p:b": 1, "c:1": 1 },
    },
    {
      name: "a flat list (the waiting chats): each row is its own group",
      items: [item("chat", "c:1"), item("chat", "c:2"), item("chat", "c:3")],
      groups: { "c:1": 0, "c:2": 1, "c:3": 2 },
    },
    { name: "nothing listed", items: [], groups: {} },
  ])("$name", ({ items, groups }) => {
    expect(Object.fromEntries(railGroups(items))).toEqual(groups);
  });
});
