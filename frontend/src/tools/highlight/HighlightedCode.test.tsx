import { beforeAll, describe, expect, it } from "vitest";
import { render } from "@testing-library/react";
import type { Root } from "hast";
import { colouredAhead, HighlightedCode } from "./HighlightedCode";
import { loadGrammar } from "./highlight";

const code = `const x = "<img src=x onerror=alert(1)>"; // note`;
const codeOf = (root: HTMLElement) => [...root.querySelectorAll("code")];

beforeAll(() => loadGrammar("typescript"));

describe("highlighted code", () => {
  it("draws tokens as classed spans and the code as text; a block that went hands its nodes to one later block of the same text", () => {
    const first = render(<HighlightedCode grammar="typescript" text={code} />);
    const [el] = codeOf(first.container);
    expect(el?.textContent).toBe(code);
    expect(el?.querySelector(".hljs-keyword")?.textContent).toBe("const");
    expect(el?.querySelector("img")).toBeNull();
    first.unmount();

    // Both blocks show the code: the kept nodes go to one of them, the other draws its own.
    const two = render(
      <>
        <HighlightedCode grammar="typescript" text={code} />
        <HighlightedCode grammar="typescript" text={code} />
      </>,
    );
    expect(codeOf(two.container).map((c) => [c.textContent, c.querySelector(".hljs-string")?.textContent])).toEqual([
      [code, `"<img src=x onerror=alert(1)>"`],
      [code, `"<img src=x onerror=alert(1)>"`],
    ]);
    two.unmount();
  });

  it("a block whose text grows shows the new text", () => {
    const view = render(<HighlightedCode grammar="typescript" text="let a" />);
    view.rerender(<HighlightedCode grammar="typescript" text="let a = 1;" />);
    expect(codeOf(view.container)[0]?.textContent).toBe("let a = 1;");
    view.unmount();
  });

  it("a block takes the tree coloured ahead for its text, drawn as text and classed spans only", () => {
    const text = "let made = ahead;";
    const ahead = {
      type: "root",
      children: [
        { type: "element", tagName: "span", properties: { className: ["from-worker"] }, children: [{ type: "text", value: "let" }] },
        { type: "element", tagName: "img", properties: { className: ["x\" onerror=\"alert(1)"], src: "x", onerror: "alert(1)" }, children: [{ type: "text", value: " made" }] },
        { type: "text", value: " = <b>ahead</b>;" },
      ],
    } as unknown as Root;
    colouredAhead("typescript", text, ahead);
    const view = render(<HighlightedCode grammar="typescript" text={text} />);
    const [el] = codeOf(view.container);
    expect(el?.querySelector(".from-worker")?.textContent).toBe("let");
    expect([el?.querySelector("img, b, [onerror], [src]"), el?.textContent]).toEqual([null, "let made = <b>ahead</b>;"]);
    view.unmount();
    // Used once: another block of the text colours it itself (or takes the kept nodes).
    const again = render(<><HighlightedCode grammar="typescript" text={text} /><HighlightedCode grammar="typescript" text={text} /></>);
    expect(codeOf(again.container).map((c) => c.querySelector(".hljs-keyword, .from-worker")?.className)).toEqual(["from-worker", "hljs-keyword"]);
    again.unmount();
  });
});
