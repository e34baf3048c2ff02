// The composer's model and effort control: the current model and effort on a button, and a
// menu with a Model submenu (a searchable list, or a free text field) and an Effort submenu.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { IconCheck, IconChevronRight } from "../../../theme/icons";
import { filterOptions, groupOptions, pickerParts, type ModelOption } from "../../model/actions";
import { LinkButton } from "../../../ui/buttons";
import { useDismiss } from "./useDismiss";
import { useMenuKeys } from "../../../ui/useMenuKeys";

export interface ModelControl {
  model: string | null;
  effort: string | null;
  /** What the control shows for the model (null: "Model"). */
  label: string | null;
  options: readonly ModelOption[];
  efforts: readonly string[];
  canSetModel: boolean;
  canSetEffort: boolean;
  onModel(model: string): void;
  onEffort(effort: string): void;
  /** The line under each submenu (else "Applies on the next turn."). */
  note?: string;
  /** The models are still being read, or could not be (with a retry). */
  status?: "loading" | { error: string; retry(): void };
}

const cap = (s: string) => (s === "" ? s : s[0]?.toUpperCase() + s.slice(1));

export function ModelMenu({ c }: { c: ModelControl }) {
  if (c.status === "loading") {
    return (
      <button type="button" className="cx-composer-mode" disabled aria-label="Loading models">
        Loading models…
      </button>
    );
  }
  if (c.status) {
    const { error, retry } = c.status;
    return (
      <span className="cx-composer-models-failed" title={error} aria-description={error}>
        Models unavailable
        <LinkButton aria-label="Retry loading models" title={error} onClick={retry}>
          Retry
        </LinkButton>
      </span>
    );
  }
  return <ModelChoice c={c} />;
}

function ModelChoice({ c }: { c: ModelControl }) {
  const [open, setOpen] = useState(false);
  const [sub, setSub] = useState<"model" | "effort" | null>(null);
  const [query, setQuery] = useState("");
  const root = useRef<HTMLDivElement | null>(null);
  const search = useRef<HTMLInputElement | null>(null);
  const parts = pickerParts({ setModel: c.canSetModel, setEffort: c.canSetEffort, options: c.options.length, efforts: c.efforts.length });
  const label = c.label || "Model";
  const effort = c.effort ? cap(c.effort) : "";
  const close = useCallback(() => setOpen(false), []);
  const menu = useRef<HTMLDivElement | null>(null);
  const opener = useRef<HTMLButtonElement | null>(null);

  useDismiss(open, root, close);
  // Typed letters go to the model search.
  useMenuKeys({ open, menu, opener, close, typeAhead: false });
  useEffect(() => {
    if (sub === "model") search.current?.focus();
  }, [sub]);

  const pickModel = (m: string) => {
    setOpen(false);
    c.onModel(m);
  };
  const matches = filterOptions(c.options, query);
  const onSearchKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      const first = matches[0];
      if (parts.freeModel) {
        const v = query.trim();
        if (v !== "") pickModel(v);
      } else if (first) pickModel(first.value);
    } else if (e.key === "ArrowDown") {
      e.preventDefault();
      root.current?.querySelector<HTMLButtonElement>(".cx-model-list button")?.focus();
    }
  };
  const onListKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      setQuery((q) => q + e.key);
      search.current?.focus();
      e.preventDefault();
    } else if (e.key === "Backspace") {
      setQuery((q) => q.slice(0, -1));
      search.current?.focus();
      e.preventDefault();
    }
  };

  return (
    <div className="cx-composer-mode-wrap" ref={root}>
      <button
        ref={opener}
        type="button"
        className="cx-composer-mode"
        aria-haspopup="menu"
        aria-expanded={open}
        title={[label, effort].filter(Boolean).join(" · ")}
        onClick={() => {
          setOpen(!open);
          setSub(null);
          setQuery("");
        }}
      >
        {label}
        {effort ? <span className="cx-menu-hint">{` ${effort}`}</span> : null}
      </button>
      {open ? (
        <div ref={menu} className="cx-menu cx-composer-menu cx-model-menu" role="menu" aria-label="Model and effort">
          {!parts.shown && !c.model && !c.effort ? <div className="cx-menu-hint cx-menu-detail">This chat's agent hasn't reported a model.</div> : null}
          {parts.model ? (
            <button type="button" role="menuitem" className="cx-menu-item" aria-expanded={sub === "model"} onClick={() => setSub(sub === "model" ? null : "model")}>
              <span className="cx-menu-text"><span>Model</span><span className="cx-menu-hint">{label}</span></span>
              <IconChevronRight size={12} />
            </button>
          ) : c.model ? (
            <div className="cx-menu-item" role="menuitem" aria-disabled="true"><span className="cx-menu-text"><span>Model</span><span className="cx-menu-hint">{label}</span></span></div>
          ) : null}
          {sub === "model" ? (
            <div className="cx-model-sub">
              <input
                ref={search}
                className="cx-model-search"
                aria-label={parts.freeModel ? "Model id" : "Search models"}
                placeholder={parts.freeModel ? c.model || "Model id" : "Search models"}
                value={query}
                onChange={(e) => setQuery(e.target.value)}
                onKeyDown={onSearchKey}
              />
              {parts.freeModel ? null : (
                <div className="cx-model-list" onKeyDown={onListKey}>
                  {matches.length === 0 ? <div className="cx-menu-hint cx-menu-detail">No matches</div> : null}
                  {groupOptions(matches).map((g) => (
                    <div key={g.provider ?? ""} role="group" aria-label={g.provider ?? "Models"}>
                      {g.provider ? <div className="cx-menu-label">{g.provider}</div> : null}
                      {g.options.map((o) => (
                        <button key={o.value} type="button" role="menuitemradio" aria-checked={o.value === c.model} className="cx-menu-item" onClick={() => pickModel(o.value)}>
                          <span className="cx-menu-check">{o.value === c.model ? <IconCheck size={14} /> : null}</span>
                          <span className="cx-menu-text"><span>{o.label ?? o.value}</span></span>
                        </button>
                      ))}
                    </div>
                  ))}
                </div>
              )}
              <div className="cx-menu-hint cx-menu-detail">{c.note ?? "Applies on the next turn."}</div>
            </div>
          ) : null}
          {parts.effort ? (
            <button type="button" role="menuitem" className="cx-menu-item" aria-expanded={sub === "effort"} onClick={() => setSub(sub === "effort" ? null : "effort")}>
              <span className="cx-menu-text"><span>Effort</span><span className="cx-menu-hint">{effort}</span></span>
              <IconChevronRight size={12} />
            </button>
          ) : c.effort ? (
            <div className="cx-menu-item" role="menuitem" aria-disabled="true"><span className="cx-menu-text"><span>Effort</span><span className="cx-menu-hint">{effort}</span></span></div>
          ) : null}
          {sub === "effort" ? (
            <div className="cx-model-sub">
              {c.efforts.map((e) => (
                <button
                  key={e}
                  type="button"
                  role="menuitemradio"
                  aria-checked={e === c.effort}
                  className="cx-menu-item"
                  onClick={() => {
                    setOpen(false);
                    c.onEffort(e);
                  }}
                >
                  <span className="cx-menu-check">{e === c.effort ? <IconCheck size={14} /> : null}</span>
                  <span className="cx-menu-text"><span>{cap(e)}</span></span>
                </button>
              ))}
              <div className="cx-menu-hint cx-menu-detail">{c.note ?? "Applies on the next turn."}</div>
            </div>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
