import { describe, expect, it } from "vitest";
import { showBidiControls, splitBidiControls } from "./bidi";

describe("direction controls in outside text", () => {
  it("cuts the text at each control, which becomes a named mark", () => {
    expect(splitBidiControls("report\u202Etxt.sh")).toEqual(["report", { code: "U+202E", name: "right-to-left override" }, "txt.sh"]);
    expect(splitBidiControls("\u2066a\u2069")).toEqual([
      { code: "U+2066", name: "left-to-right isolate" },
      "a",
      { code: "U+2069", name: "pop directional isolate" },
    ]);
    expect(splitBidiControls("\u061C\u200F")).toEqual([
      { code: "U+061C", name: "arabic letter mark" },
      { code: "U+200F", name: "right-to-left mark" },
    ]);
    expect(splitBidiControls("plain")).toEqual(["plain"]);
    expect(splitBidiControls("")).toEqual([""]);
  });

  it("writes the controls out in plain text and leaves right-to-left letters alone", () => {
    expect(showBidiControls("a\u202Eb\u202Cc")).toBe("a[U+202E]b[U+202C]c");
    expect(showBidiControls("שלום world")).toBe("שלום world");
    // The same text twice: the shared expression's last position does not carry over.
    expect(showBidiControls("x\u202Dy")).toBe("x[U+202D]y");
    expect(showBidiControls("x\u202Dy")).toBe("x[U+202D]y");
  });
});
