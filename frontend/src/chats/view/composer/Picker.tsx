// The pop-up list above the composer (or below it, when placed there): grouped rows, one active row moved by the arrow keys
// (wrapping), the matched letters in bold, and a footer of key hints.
import { useEffect, useRef, type ReactNode } from "react";
import { IconLoader } from "../../../theme/icons";

export interface PickerRow {
  key: string;
  label: string;
  detail?: string;
  /** Positions of `label` shown in bold. */
  hits?: readonly number[];
  /** Positions of `detail` shown in bold. */
  detailHits?: readonly number[];
  disabled?: string | null;
}

export interface PickerGroup {
  title: string;
  rows: PickerRow[];
  hidden?: number;
}

/** The text with each matched character in bold; the letters between stay one text run, so a
 * long text costs a few nodes, not one per character. A match on either half of a surrogate pair
 * bolds the whole character. */
function Bold({ text, hits }: { text: string; hits?: readonly number[] }) {
  if (!hits || hits.length === 0) return <>{text}</>;
  const out: ReactNode[] = [];
  let from = 0;
  for (const at of [...hits].sort((a, b) => a - b)) {
    const start = at > 0 && isLowSurrogate(text.charCodeAt(at)) && isHighSurrogate(text.charCodeAt(at - 1)) ? at - 1 : at;
    if (start < from || start >= text.length) continue;
    const end = isHighSurrogate(text.charCodeAt(start)) && isLowSurrogate(text.charCodeAt(start + 1)) ? start + 2 : start + 1;
    if (start > from) out.push(text.slice(from, start));
    out.push(<b key={start}>{text.slice(start, end)}</b>);
    from = end;
  }
  if (from < text.length) out.push(text.slice(from));
  return <>{out}</>;
}

const isHighSurrogate = (c: number) => c >= 0xd800 && c <= 0xdbff;
const isLowSurrogate = (c: number) => c >= 0xdc00 && c <= 0xdfff;

export function Picker(p: {
  label: string;
  header?: ReactNode;
  loading?: boolean;
  groups: PickerGroup[];
  active: string | null;
  empty: string;
  notes?: ReactNode;
  /** A form under the list (outside the list's options, so its fields take focus). */
  after?: ReactNode;
  hints: Array<[string, string]>;
  /** Where it opens when not above the composer at the default height. */
  place?: { below: boolean; maxHeight: number } | null;
  onChoose(key: string): void;
  onHover(key: string): void;
}) {
  const list = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (p.active === null) return;
    list.current?.querySelector(`[data-key="${CSS.escape(p.active)}"]`)?.scrollIntoView({ block: "nearest" });
  }, [p.active]);
  const any = p.groups.some((g) => g.rows.length > 0);
  return (
    // A press keeps the focus where it is (in the text box), except on a field of the form.
    <div
      className="cx-picker"
      data-below={p.place?.below ? "" : undefined}
      style={p.place ? { maxHeight: p.place.maxHeight } : undefined}
      onPointerDown={(e) => e.target instanceof Element && e.target.closest("input") === null && e.preventDefault()}>
      <div role="listbox" aria-label={p.label} ref={list}>
        {p.header !== undefined || p.loading ? (
          <div className="cx-picker-head">
            {p.header}
            {p.loading ? <IconLoader size={12} className="cx-spin" aria-label="Loading" /> : null}
          </div>
        ) : null}
        {p.groups.map((g) =>
          g.rows.length === 0 ? null : (
            <div key={g.title} role="group" aria-label={g.title}>
              <div className="cx-picker-group">
                {g.title}
                {g.hidden ? <span className="cx-picker-more" title="Type to narrow">{`+${g.hidden}`}</span> : null}
              </div>
              {g.rows.map((r) => (
                <div
                  key={r.key}
                  role="option"
                  aria-selected={r.key === p.active}
                  aria-disabled={r.disabled ? true : undefined}
                  data-key={r.key}
                  className="cx-picker-row"
                  onPointerMove={() => r.key !== p.active && p.onHover(r.key)}
                  onClick={() => !r.disabled && p.onChoose(r.key)}
                >
                  <span className="cx-picker-label">
                    <Bold text={r.label} hits={r.hits} />
                  </span>
                  {r.disabled ? <span className="cx-picker-detail">{r.disabled}</span> : r.detail ? <span className="cx-picker-detail"><Bold text={r.detail} hits={r.detailHits} /></span> : null}
                </div>
              ))}
            </div>
          ),
        )}
        {!any && !p.loading ? <div className="cx-picker-empty">{p.empty}</div> : null}
        {p.notes}
      </div>
      {p.after}
      {p.hints.length === 0 ? null : (
        <div className="cx-picker-hints" aria-hidden="true">
          {p.hints.map(([k, t]) => (
            <span key={k || t}>
              {k ? <kbd>{k}</kbd> : null} {t}
            </span>
          ))}
        </div>
      )}
    </div>
  );
}

/** The next active key for ArrowDown / ArrowUp, wrapping; ArrowUp with none goes to the last. */
export function moveActive(keys: readonly string[], active: string | null, d: 1 | -1): string | null {
  if (keys.length === 0) return null;
  const at = active === null ? -1 : keys.indexOf(active);
  if (at < 0) return d === 1 ? (keys[0] ?? null) : (keys[keys.length - 1] ?? null);
  return keys[(at + d + keys.length) % keys.length] ?? null;
}
