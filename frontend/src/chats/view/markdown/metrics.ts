// The Markdown stylesheet's block sizes, measured once from a hidden probe drawn with the same
// classes as the renderer's output, so the row height estimates follow the stylesheet (fonts,
// line heights, paddings) instead of copies of its numbers.
import { cssMetrics, type MarkdownMetrics } from "../model/heights";
import "./markdown.css";

const probeWidth = 720;
const prose =
  "When the reader keeps the whole list in memory, the documentation says to page it in; " +
  "each step changes one module, explains why, and shows the code (about 40 lines) that it touches. ";

let measured: MarkdownMetrics | null = null;

/** The metrics of the page's stylesheet (the stylesheet's own values where nothing lays out). */
export function markdownMetrics(): MarkdownMetrics {
  measured ??= measure() ?? cssMetrics;
  return measured;
}

function measure(): MarkdownMetrics | null {
  if (typeof document === "undefined" || !document.body) return null;
  const probe = document.createElement("div");
  probe.className = "cx-md";
  probe.setAttribute("aria-hidden", "true");
  probe.style.cssText = `position:absolute;left:-100000px;top:0;width:${probeWidth}px;visibility:hidden;contain:layout`;
  const add = (html: string): HTMLElement => {
    const box = document.createElement("div");
    box.innerHTML = html;
    probe.append(box);
    return box;
  };
  const code = (n: number) => add(`<pre class="cx-md-pre"><code class="cx-md-codeblock hljs">${Array.from({ length: n }, () => "x").join("\n")}</code></pre>`);
  const list = (n: number) => add(`<ul>${"<li>x</li>".repeat(n)}</ul>`);
  const table = (n: number) => add(`<div class="cx-md-table"><table><tbody>${"<tr><td>x</td></tr>".repeat(n)}</tbody></table></div>`);
  const line = add("<p>x</p>");
  const long = add(`<p>${prose.repeat(6)}</p>`);
  const headings = [1, 2, 3, 4, 5, 6].map((n) => add(`<h${n}>x</h${n}>`));
  const lists = [list(1), list(2)];
  const tables = [table(1), table(2)];
  const codes = [code(1), code(2), code(400)];
  document.body.append(probe);
  try {
    const height = (e: Element) => e.getBoundingClientRect().height;
    const lineHeight = height(line);
    if (!(lineHeight > 0)) return null;
    const lines = Math.round(height(long) / lineHeight);
    const para = line.firstElementChild ?? line;
    const margins = (e: Element) => {
      const s = getComputedStyle(e);
      return { top: parseFloat(s.marginTop) || 0, bottom: parseFloat(s.marginBottom) || 0 };
    };
    const [list1, list2] = lists.map(height) as [number, number];
    const [table1, table2] = tables.map(height) as [number, number];
    const [code1, code2, codeMax] = codes.map(height) as [number, number, number];
    const codeLine = code2 - code1;
    return {
      line: lineHeight,
      // The width that a character takes in wrapped prose, the room lost at line ends included.
      charWidth: lines > 1 ? probeWidth / ((prose.length * 6) / (lines - 0.5)) : cssMetrics.charWidth,
      blockGap: margins(para).bottom,
      headings: headings.map((box) => {
        const h = box.firstElementChild ?? box;
        return { height: height(h), ...margins(h) };
      }),
      listIndent: parseFloat(getComputedStyle(lists[0]?.firstElementChild ?? probe).paddingLeft) || 0,
      listItemGap: list2 - list1 - lineHeight,
      tableRow: table2 - table1,
      tableExtra: 2 * table1 - table2,
      codeLine,
      codeExtra: code1 - codeLine,
      codeMax,
    };
  } finally {
    probe.remove();
  }
}
