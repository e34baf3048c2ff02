import { describe, expect, it } from "vitest";
import { compactCount, groupedCount, money, kibText } from "./format";
import { duration, relativeTime } from "../../../machines/model/texts";
import { durationText } from "../../model/blockText";
import { splitLinks } from "./userLinks";
import { ansiSegments, contrastRgb } from "./ansi";
import { summarizeInput } from "./inputSummary";

describe("number texts", () => {
  it.each([
    [0, "0"], [999, "999"], [1000, "1.0k"], [1234, "1.2k"], [99_949, "99.9k"], [100_000, "100k"], [123_456, "123k"],
    [1_000_000, "1.00M"], [1_500_000, "1.50M"], [1_234_567, "1.23M"], [12_345_678, "12.3M"], [2e9, "2.00B"], [1_234_567_890, "1.23B"],
    [12_345_678_901, "12.3B"],
  ])("compact %d → %s", (n, out) => expect(compactCount(n)).toBe(out));

  it.each([
    [0, "0"], [999, "999"], [1000, "1,000"], [1_234_567, "1,234,567"], [1e21, "1,000,000,000,000,000,000,000"], [Number.NaN, "0"], [Infinity, "0"],
  ])("grouped %d → %s", (n, out) => expect(groupedCount(n)).toBe(out));

  it.each([[0, "$0.00"], [0.005, "$0.0050"], [0.01, "$0.01"], [1.234, "$1.23"]])("money %d → %s", (n, out) =>
    expect(money(n)).toBe(out),
  );
});

describe("durations", () => {
  it.each([
    [0, "0s"], [12, "12s"], [60, "1m"], [450, "7m 30s"], [3600 * 4 + 300, "4h 5m"], [3600 * 4 + 5, "4h"],
    [86400 * 2 + 3600 * 3 + 59, "2d 3h"], [-5, "0s"], [Number.NaN, "0s"],
  ])("compact %d s → %s", (s, out) => expect(duration(s * 1000)).toBe(out));

  it.each([
    [0, "0 seconds"], [1000, "1 second"], [61_000, "1 minute 1 second"], [120_000, "2 minutes"],
    [3_600_000, "1 hour"], [3_661_000, "1 hour 1 minute 1 second"], [7_200_500, "2 hours"],
  ])("words %d ms → %s", (ms, out) => expect(durationText(ms)).toBe(out));

  const now = new Date(2026, 5, 15, 12, 0, 0).getTime();
  it.each([
    [10_000, "just now"], [44_999, "just now"], [45_000, "1 min ago"], [30 * 60_000, "30 min ago"],
    [3_600_000, "1 hour ago"], [5 * 3_600_000, "5 hours ago"], [86_400_000, "yesterday"], [3 * 86_400_000, "3 days ago"],
    [10 * 86_400_000, "Jun 5"], [400 * 86_400_000, "May 11, 2025"],
  ])("relative %d ms ago → %s", (ago, out) => expect(relativeTime(now - ago, now)).toBe(out));

  it("sizes text in UTF-8 bytes", () => expect(kibText("é".repeat(512))).toBe("1.0"));
});

describe("links in user text", () => {
  const links = (t: string) => splitLinks(t).filter((p) => p.kind === "link").map((p) => p.text);
  it.each([
    ["see https://a.b/c.", ["https://a.b/c"]],
    ["(https://en.wikipedia.org/wiki/Foo_(bar)).", ["https://en.wikipedia.org/wiki/Foo_(bar)"]],
    ["(see https://a.b/x)", ["https://a.b/x"]],
    ["https://a.b/?q=1;!?", ["https://a.b/?q=1"]],
    ["[https://a.b/x]", ["https://a.b/x"]],
    ["<https://a.b/x>'", ["https://a.b/x"]],
    ["xhttps://a.b", []],
    ["javascript:alert(1) ftp://x http://", []],
    ["two http://a.b and HTTPS://C.D/e", ["http://a.b", "HTTPS://C.D/e"]],
  ])("%s", (text, out) => {
    expect(links(text)).toEqual(out);
    expect(splitLinks(text).map((p) => p.text).join("")).toBe(text);
  });
});

describe("terminal colours", () => {
  it("maps the standard colours to theme variables and drops backgrounds", () => {
    const segs = ansiSegments("\u001b[31mred\u001b[0m \u001b[1;97;44mbright\u001b[0m\u001b[30mblack", "dark");
    expect(segs.map((s) => [s.text, s.color, s.bold])).toEqual([
      ["red", "var(--cx-red)", false],
      [" ", null, false],
      ["bright", "var(--cx-text)", true],
      ["black", "var(--cx-text)", false],
    ]);
  });

  it.each([
    { name: "dark grey lightened in dark theme", rgb: [40, 40, 40], theme: "dark", out: "rgb(115, 115, 115)" },
    { name: "light colour kept in dark theme", rgb: [200, 200, 200], theme: "dark", out: "rgb(200, 200, 200)" },
    { name: "light yellow darkened in light theme", rgb: [255, 255, 0], theme: "light", out: "rgb(154, 154, 0)" },
    { name: "out of range clamped", rgb: [300, -5, 0.4], theme: "light", out: "rgb(255, 0, 0)" },
    { name: "not three numbers", rgb: [1, 2], theme: "light", out: null },
  ] as const)("$name", ({ rgb, theme, out }) => expect(contrastRgb(rgb, theme)).toBe(out));

  it("decodes 256-colour and true-colour output with contrast", () => {
    const [pal, tc] = ansiSegments("\u001b[38;5;236mgrey\u001b[38;2;10;10;10mtc", "dark");
    expect(pal?.color).toMatch(/^rgb\(1[0-9]{2}, /);
    expect(tc?.color).toMatch(/^rgb\(1[0-9]{2}, /);
  });

  it("decorations", () => {
    const [s] = ansiSegments("\u001b[2;3;4;9mx", "light");
    expect(s).toMatchObject({ dim: true, italic: true, underline: true, strike: true, bold: false });
  });
});

describe("tool input summary", () => {
  it("shows eight keys, the count of the rest, and one-line cut values", () => {
    const input: Record<string, unknown> = {};
    for (let i = 0; i < 9; i += 1) input[`k${i}`] = i === 0 ? "a\n\n  b\tc" : i === 1 ? "x".repeat(200) : { n: i };
    const s = summarizeInput(input);
    expect(s?.more).toBe(1);
    expect(s?.entries).toHaveLength(8);
    expect(s?.entries[0]).toEqual({ key: "k0", value: "a b c" });
    expect(s?.entries[1]?.value).toBe("x".repeat(159) + "…");
    expect(s?.entries[2]?.value).toBe('{"n":2}');
  });

  it.each([[null], [[1, 2]], ["text"], [3]])("%j is shown raw", (v) => expect(summarizeInput(v)).toBeNull());
});
