import { describe, expect, it } from "vitest";
import { currentEditor, openNoticeId, openProblem, updateMessage } from "./editor";

const target = { editor: "vscode", hostId: "box", path: "/w/app" };

describe("open in editor", () => {
  const list = [
    { id: "vscode", name: "VS Code", installed: false },
    { id: "cursor", name: "Cursor", installed: true },
    { id: "zed", name: "Zed", installed: true },
  ];
  it.each([
    { name: "the chosen editor when installed", chosen: "zed", want: "zed" },
    { name: "the first installed one when the chosen one is gone", chosen: "vscode", want: "cursor" },
    { name: "the first installed one without a choice", chosen: null, want: "cursor" },
  ])("current editor: $name", ({ chosen, want }) => expect(currentEditor(list, chosen).current?.id).toBe(want));

  it("offers nothing when no editor is installed", () => {
    expect(currentEditor([{ id: "vscode", name: "VS Code", installed: false }], "vscode")).toEqual({ installed: [], current: null });
    expect(currentEditor([], null).current).toBeNull();
  });

  it.each([
    { name: "a known kind keeps its message", err: { kind: "needs_ssh_config", message: "add hosts" }, want: { kind: "needs_ssh_config", message: "add hosts" } },
    { name: "a known kind without a text message", err: { kind: "update_gw", message: 3 }, want: { kind: "update_gw", message: "" } },
    { name: "an unknown kind", err: { kind: "weird", message: "x" }, want: { kind: "failed", message: "shown text" } },
    { name: "a plain error", err: new Error("boom"), want: { kind: "failed", message: "shown text" } },
  ])("problem: $name", ({ err, want }) => expect(openProblem(err, "shown text", target)).toEqual({ ...want, ...target }));

  it("drops the pointer to Options only where the sync control shows", () => {
    expect(updateMessage("Update the gateway (Options › Machines)", true)).toBe("Update the gateway");
    expect(updateMessage("Update the gateway (Options › Machines)", false)).toBe("Update the gateway (Options › Machines)");
  });

  it("names one notice per opened folder", () => {
    expect(openNoticeId("box", "/w/app")).toBe("editor-open-box-/w/app");
  });
});
