// The chat search palette: one field searches every chat of every machine by title and
// project, status words filter, and it offers new chats in projects and a few destinations.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { platform } from "../../../bridge/platform";
import { goNewChat, navigate, openOptions } from "../../../navigation/store";
import { handlerLabel, isComposing } from "../../../shortcuts/model/table";
import { markOf } from "../../../stores/model/marks";
import { IconSearch } from "../../../theme/icons";
import { MarkDot } from "../../../ui/indicators";
import { arrowStep, stepIndex } from "../../../ui/listKeys";
import { startFleet } from "../../fleetRuntime";
import { useFleet } from "../../useFleet";
import { entryStatus, nextSelection, paletteSections, type GotoTarget, type PaletteEntry } from "../model/palette";
import { parseQuery, statusFilters, toggleFilter, type StatusFilter } from "../model/search";
import "./search.css";
import { agentShownName } from "../../../gateway/model/agentIcons";

/** The text with the characters at `hits` in bold. */
function Marked({ text, hits }: { text: string; hits: readonly number[] }) {
  if (hits.length === 0) return <>{text}</>;
  const set = new Set(hits);
  const out: ReactNode[] = [];
  let run = "";
  let bold = false;
  const flush = (i: number) => {
    if (run !== "") out.push(bold ? <b key={i}>{run}</b> : <span key={i}>{run}</span>);
    run = "";
  };
  for (let i = 0; i < text.length; i += 1) {
    const b = set.has(i);
    if (b !== bold) {
      flush(i);
      bold = b;
    }
    run += text[i];
  }
  flush(text.length);
  return <>{out}</>;
}

function go(target: GotoTarget): void {
  switch (target) {
    case "options":
      openOptions();
      return;
    case "usage":
      openOptions("usage");
      return;
    case "worktrees":
    case "archived":
    case "onboarding":
      navigate({ kind: "utility", which: target });
  }
}

function choose(e: PaletteEntry): void {
  switch (e.kind) {
    case "chat":
      navigate({ kind: "chat", hostId: e.row.hostId, sessionId: e.row.sessionId });
      return;
    case "project":
      goNewChat({ hostId: e.hostId, workspacePath: e.path, vantrel: e.agent });
      return;
    case "goto":
      go(e.target);
  }
}

function EntryLine({ e, optionsHint }: { e: PaletteEntry; optionsHint: string }) {
  switch (e.kind) {
    case "chat": {
      const mark = markOf(e.row);
      const agent = agentShownName(e.row.agent_info) || "Agent";
      const status = entryStatus(e.row);
      return (
        <>
          <span className="cx-pal-mark">
            <MarkDot mark={mark === "starting" ? "running" : mark === "review" ? null : mark} />
          </span>
          <span className="cx-pal-title">
            <Marked text={e.title} hits={e.titleHits} />
          </span>
          <span className="cx-pal-dim">
            <Marked text={e.project} hits={e.projectHits} />
            {` · ${agent}`}
            {status ? ` · ${status}` : ""}
          </span>
        </>
      );
    }
    case "project":
      return (
        <>
          <span className="cx-pal-mark" />
          <span className="cx-pal-title">
            {"New chat in "}
            <Marked text={e.name} hits={e.nameHits} />
          </span>
          <span className="cx-pal-dim cx-pal-path">{e.path}</span>
        </>
      );
    case "goto": {
      const h = e.hit;
      return (
        <>
          <span className="cx-pal-mark" />
          <span className="cx-pal-title">
            {h ? (
              <>
                {e.label.slice(0, h[0])}
                <b>{e.label.slice(h[0], h[1])}</b>
                {e.label.slice(h[1])}
              </>
            ) : (
              e.label
            )}
          </span>
          {e.target === "options" && optionsHint ? <kbd className="cx-pal-kbd">{optionsHint}</kbd> : null}
        </>
      );
    }
  }
}

export default function SearchPalette({ onClose }: { onClose: () => void }) {
  const client = useQueryClient();
  useEffect(() => startFleet(client), [client]);
  const rows = useFleet((m) => m.sidebarRows);
  const labels = useFleet((m) => m.projectLabels);
  const p = platform();
  const [query, setQuery] = useState("");
  const box = useRef<HTMLInputElement | null>(null);
  const list = useRef<HTMLDivElement | null>(null);
  const before = useRef<Element | null>(null);
  const sections = useMemo(() => paletteSections(rows, query, { canStartChats: true, phone: p.phone, labels }), [rows, query, p.phone, labels]);
  const entries = useMemo(() => sections.flatMap((s) => s.entries), [sections]);
  const values = entries.map((e) => e.value);
  const [sel, setSel] = useState<{ value: string | null; query: string }>({ value: values[0] ?? null, query });
  const selected = nextSelection(values, sel.value, sel.query !== query);
  if (selected !== sel.value || sel.query !== query) setSel({ value: selected, query });
  const filters = parseQuery(query).filters;
  const optionsHint = handlerLabel("options", p.mac, p.phone);

  useEffect(() => {
    before.current = document.activeElement;
    box.current?.focus();
  }, []);
  useEffect(() => {
    if (selected === null) return;
    list.current?.querySelector(`[data-value="${CSS.escape(selected)}"]`)?.scrollIntoView({ block: "nearest" });
  }, [selected]);

  const dismiss = () => {
    const back = before.current;
    onClose();
    requestAnimationFrame(() => {
      if (back instanceof HTMLElement && back.isConnected) back.focus();
    });
  };
  const pick = (e: PaletteEntry) => {
    onClose();
    choose(e);
  };
  const onKey = (e: KeyboardEvent<HTMLElement>) => {
    if (isComposing(e.nativeEvent)) return;
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      dismiss();
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp" && e.key !== "Enter") return;
    e.preventDefault();
    const at = selected === null ? -1 : values.indexOf(selected);
    if (e.key === "Enter") {
      const entry = entries[at];
      if (entry) pick(entry);
      return;
    }
    const step = arrowStep(e.key);
    if (values.length === 0 || step === null) return;
    setSel({ value: values[stepIndex(values.length, at, step, true)] ?? null, query });
  };
  const toggle = (f: StatusFilter) => {
    setQuery(toggleFilter(query, f));
    box.current?.focus();
  };
  const empty = filters.length > 0 ? "No chats match these filters." : `No chats match “${query.trim()}”.`;
  const selectedId = selected === null ? undefined : `cx-pal-${values.indexOf(selected)}`;

  return (
    <div className="cx-pal-backdrop" onPointerDown={(e) => e.target === e.currentTarget && dismiss()}>
      <div role="dialog" aria-modal="true" aria-label="Search chats" className="cx-pal cx-search" data-keyboard-overlay="" onKeyDown={onKey}>
        <div className="cx-pal-field">
          <IconSearch size={16} />
          <input
            ref={box}
            className="cx-pal-input"
            role="combobox"
            aria-expanded="true"
            aria-controls="cx-pal-list"
            aria-activedescendant={selectedId}
            aria-label="Search chats"
            placeholder="Search chats…"
            spellCheck={false}
            autoComplete="off"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
          {p.phone ? (
            <button type="button" className="cx-pal-cancel" onClick={dismiss}>
              Cancel
            </button>
          ) : null}
        </div>
        <div className="cx-pal-filters" role="group" aria-label="Chat filters">
          <span className="cx-pal-dim">Filter</span>
          {statusFilters.map((f) => (
            <button
              key={f}
              type="button"
              className="cx-pal-chip"
              aria-pressed={filters.includes(f)}
              onKeyDown={(e) => {
                if (e.key === "Enter" || e.key === " ") e.stopPropagation();
              }}
              onClick={() => toggle(f)}
            >
              {f}
            </button>
          ))}
          {filters.length > 0 ? (
            <button
              type="button"
              className="cx-pal-clear"
              onKeyDown={(e) => {
                if (e.key === "Enter" || e.key === " ") e.stopPropagation();
              }}
              onClick={() => {
                setQuery(parseQuery(query).text);
                box.current?.focus();
              }}
            >
              Clear filters
            </button>
          ) : null}
        </div>
        <div className="cx-pal-list" id="cx-pal-list" role="listbox" aria-label="Search chats" ref={list}>
          {entries.length === 0 ? <div className="cx-pal-empty">{empty}</div> : null}
          {sections.map((s) => (
            <div key={s.heading} role="group" aria-label={s.heading}>
              <div className="cx-pal-heading" aria-hidden="true">
                {s.heading}
              </div>
              {s.entries.map((e) => (
                <div
                  key={e.value}
                  id={`cx-pal-${values.indexOf(e.value)}`}
                  role="option"
                  aria-selected={e.value === selected}
                  data-value={e.value}
                  className="cx-pal-entry"
                  onPointerMove={() => e.value !== selected && setSel({ value: e.value, query })}
                  onClick={() => pick(e)}
                >
                  <EntryLine e={e} optionsHint={optionsHint} />
                </div>
              ))}
            </div>
          ))}
        </div>
        {p.phone ? null : (
          <div className="cx-pal-hints" aria-hidden="true">
            <span>
              <kbd>esc</kbd>
            </span>
            <span>
              <kbd>↑↓</kbd> move
            </span>
            <span>
              <kbd>⏎</kbd> open
            </span>
          </div>
        )}
      </div>
    </div>
  );
}
