import { beforeAll, describe, expect, it } from "vitest";
import { render } from "@testing-library/react";
import { HighlightedCode } from "./HighlightedCode";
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
});
