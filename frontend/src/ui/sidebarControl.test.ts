import { describe, expect, it } from "vitest";
import { sidebarControlWidth, sidebarPrefix } from "./sidebarControl";

describe("the sidebar control before Show sidebar", () => {
  it.each([
    // in the app, macOS, phone, narrow screen → prefix, width the chat header keeps
    [true, true, false, false, "window-buttons", 92],
    [true, false, false, false, "none", 34],
    [false, false, false, false, "dots", 92],
    [false, true, false, false, "dots", 92],
    [false, false, false, true, "none", 34],
    [false, false, true, false, "none", 34],
    [true, false, true, false, "none", 34],
  ] as const)("in app %s, mac %s, phone %s, narrow %s: %s", (inShell, mac, phone, narrow, prefix, width) => {
    const got = sidebarPrefix({ inShell, mac, phone }, narrow);
    expect(got).toBe(prefix);
    expect(sidebarControlWidth(got)).toBe(width);
  });
});
