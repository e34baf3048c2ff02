import { describe, expect, it } from "vitest";
import { markdownShownText } from "./markdownText";

describe("the text a Markdown message shows", () => {
  it.each<[string, string, string]>([
    ["bold and italic lose their marks", "Keep **it simple** and *short*, ***both*** and __this__", "Keep it simple and short, both and this"],
    ["bold inside a phrase", "open **the** door", "open the door"],
    ["an escaped mark is shown and marks nothing", "2 \\* 3 \\* 4 and \\*not bold\\*", "2 * 3 * 4 and *not bold*"],
    ["a lone star between blanks is shown", "2 * 3 * 4", "2 * 3 * 4"],
    ["snake_case names keep their underscores", "call snake_case_name now", "call snake_case_name now"],
    ["code spans keep what is inside them", "run `**not bold**` and ``a ` tick``", "run **not bold** and a ` tick"],
    ["links and images by their text", "see [the docs](https://example.com/x) and ![a cat](https://example.com/c.png)", "see the docs and a cat"],
    ["autolinks by their address", "at <https://example.com>", "at https://example.com"],
    ["strikethrough", "~~gone~~ here", "gone here"],
    ["headings, quotes and list items lose their markers", "## Title\n> quoted\n- item\n2. second\n- [x] done", "Title\nquoted\nitem\nsecond\ndone"],
    ["a fenced block shows its code as written, without its fences", "```ts\nconst a = **b**;\n```\nafter", "const a = **b**;\nafter"],
    ["a table shows its cells", "| a | **b** |\n|---|:---:|\n| c | d |", "a b\nc d"],
    ["a pipe outside a table is shown", "either a | b", "either a | b"],
    ["entities", "a &amp; b &lt;c&gt;", "a & b <c>"],
    ["a hard break's marks", "line one  \nline two\\", "line one\nline two"],
    ["a rule is not shown", "above\n***\nbelow", "above\nbelow"],
  ])("%s", (_n, md, shown) => expect(markdownShownText(md)).toBe(shown));
});
