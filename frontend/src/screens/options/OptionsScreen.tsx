// The Options screen: a row of eight tabs with their keyboard keys and the chosen tab's panel.
import { lazy, Suspense, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from "react";
import { useStore } from "zustand";
import { navStore, goBack } from "../../navigation/store";
import { overlayOpen } from "../../shortcuts/bind";
import { isNarrowNow } from "../../bridge/platform";
import { layoutStore } from "../../stores/layout";
import { isComposing } from "../../shortcuts/model/table";
import { TitleBar } from "../../ui/TitleBar";
import { useRevealed } from "../../ui/hooks";
import {
  isOptionTab, letterAt, optionTabs, tabAriaShortcut, tabForKey, tabRowFades, tabScrollTarget, tabShortcutLabel, type OptionTabId,
} from "../model/options";
import { useSlidingMark } from "../../ui/slidingMark";
import { GeneralTab } from "./GeneralTab";
import { NotificationsTab } from "./NotificationsTab";
import { navigate } from "../../navigation/store";
import { useFleet } from "../../chats";
import "../../ui/screens.css";

const AgentsTab = lazy(() => import("../agents/AgentsTab"));
const IntegrationsTab = lazy(() => import("../integrations/IntegrationsTab"));
const SkillsTab = lazy(() => import("../skills/SkillsTab"));
const CollaborationTab = lazy(() => import("../collab/CollaborationTab"));
const MachinesPanel = lazy(() => import("../../machines/MachinesPanel").then((m) => ({ default: m.MachinesPanel })));
const AccountSection = lazy(() => import("../../machines/AccountSection").then((m) => ({ default: m.AccountSection })));

/** Focus is in an input, a text area, a select or editable text, where Ctrl+A selects text. */
export function editingTarget(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) return true;
  return el instanceof HTMLElement && el.isContentEditable;
}

function TabLabel({ label, letter, revealed }: { label: string; letter: string; revealed: boolean }) {
  const at = letterAt(label, letter);
  if (!revealed || at < 0) return <>{label}</>;
  return (
    <>
      {label.slice(0, at)}
      <u>{label.slice(at, at + 1)}</u>
      {label.slice(at + 1)}
    </>
  );
}

/** How many chats of a machine run on an agent, from the chat list. */
function useChatsUsing(): (host: string, agent: string) => number {
  const rows = useFleet((m) => m.fleetRows);
  return (host, agent) => rows.filter((r) => r.hostId === host && r.agent_info?.id === agent).length;
}

function Panel({ tab }: { tab: OptionTabId }): ReactNode {
  const chatsUsing = useChatsUsing();
  switch (tab) {
    case "general":
      return <GeneralTab />;
    case "notifications":
      return <NotificationsTab />;
    case "sandboxes":
      return <MachinesPanel onSetup={(host) => navigate({ kind: "utility", which: "onboarding", hostId: host })} />;
    case "agents":
      return <AgentsTab chatsUsing={chatsUsing} />;
    case "collaboration":
      return <CollaborationTab />;
    case "skills":
      return <SkillsTab />;
    case "integrations":
      return <IntegrationsTab />;
    case "account":
      return <AccountSection />;
  }
}

export function OptionsScreen({ isMac, phone }: { isMac: boolean; phone: boolean }) {
  const target = useStore(navStore, (s) => s.optionsTarget);
  const [picked, setPicked] = useState<{ tab: OptionTabId; nonce: number }>(() => ({
    tab: target && isOptionTab(target.tab) ? target.tab : "general",
    nonce: target?.nonce ?? 0,
  }));
  // A new request for a tab (Options opened at a tab again) switches to it once.
  if (target && target.nonce !== picked.nonce) setPicked({ tab: isOptionTab(target.tab) ? target.tab : picked.tab, nonce: target.nonce });
  const tab = picked.tab;
  const setTab = (t: OptionTabId) => setPicked((p) => ({ ...p, tab: t }));
  const revealed = useRevealed();
  const tabRefs = useRef(new Map<OptionTabId, HTMLButtonElement>());

  const current = useRef(tab);
  current.current = tab;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const blocked = e.defaultPrevented || isComposing(e) || overlayOpen();
      // Escape closes Options, as its Back does; a menu, a dialog or the narrow window's open
      // sidebar drawer takes it first.
      if (e.key === "Escape") {
        if (blocked || (isNarrowNow() && layoutStore.getState().sidebarOpen)) return;
        e.preventDefault();
        goBack();
        return;
      }
      const next = tabForKey(e, current.current, { isMac, editing: editingTarget(document.activeElement), blocked });
      if (next === null) return;
      e.preventDefault();
      setTab(next);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [isMac]);

  // The selected tab stays in view with room to spare: at once the first time, smoothly later.
  const row = useRef<HTMLDivElement>(null);
  const scrolled = useRef(false);
  const [fades, setFades] = useState({ start: false, end: false });
  const measureFades = () => {
    const r = row.current;
    if (!r) return;
    const next = tabRowFades({ scrollLeft: r.scrollLeft, width: r.clientWidth, scrollWidth: r.scrollWidth });
    setFades((f) => (f.start === next.start && f.end === next.end ? f : next));
  };
  useLayoutEffect(() => {
    const r = row.current;
    const t = tabRefs.current.get(tab);
    if (!r || !t) return;
    const to = tabScrollTarget({ left: t.offsetLeft, width: t.offsetWidth }, { scrollLeft: r.scrollLeft, width: r.clientWidth, scrollWidth: r.scrollWidth });
    if (to !== null) {
      if (typeof r.scrollTo === "function") r.scrollTo({ left: to, behavior: scrolled.current ? "smooth" : "auto" });
      else r.scrollLeft = to;
    }
    scrolled.current = true;
    measureFades();
  }, [tab]);
  // Measured again whenever the row or a tab changes size (the window narrowed, a font came).
  useEffect(() => {
    const r = row.current;
    if (!r || typeof ResizeObserver !== "function") return;
    const watch = new ResizeObserver(() => measureFades());
    watch.observe(r);
    for (const t of tabRefs.current.values()) watch.observe(t);
    return () => watch.disconnect();
  }, []);
  const mark = useSlidingMark(() => tabRefs.current.get(tab), tab, 10, 220);

  const onTabKey = (e: ReactKeyboardEvent) => {
    const at = optionTabs.findIndex((t) => t.id === tab);
    let to = -1;
    if (e.key === "ArrowRight") to = (at + 1) % optionTabs.length;
    else if (e.key === "ArrowLeft") to = (at - 1 + optionTabs.length) % optionTabs.length;
    else if (e.key === "Home") to = 0;
    else if (e.key === "End") to = optionTabs.length - 1;
    const t = optionTabs[to];
    if (!t) return;
    e.preventDefault();
    setTab(t.id);
    tabRefs.current.get(t.id)?.focus();
  };

  return (
    <div className="cx-screen">
      <TitleBar title="Options" onBack={goBack} />
      <section className="cx-options" aria-label="Options">
        <div className="cx-tabs-edge">
        <div
          ref={row}
          className="cx-tabs"
          role="tablist"
          aria-label="Options sections"
          data-fade-start={fades.start ? "" : undefined}
          data-fade-end={fades.end ? "" : undefined}
          onKeyDown={onTabKey}
          onScroll={measureFades}
        >
          {optionTabs.map((t) => (
            <button
              key={t.id}
              ref={(el) => {
                if (el) tabRefs.current.set(t.id, el);
                else tabRefs.current.delete(t.id);
              }}
              type="button"
              role="tab"
              id={`options-tab-${t.id}`}
              aria-controls={`options-panel-${t.id}`}
              aria-selected={t.id === tab}
              tabIndex={t.id === tab ? 0 : -1}
              title={phone ? undefined : tabShortcutLabel(t.key, isMac)}
              aria-keyshortcuts={tabAriaShortcut(t.key, isMac)}
              className="cx-tab"
              onClick={() => setTab(t.id)}
            >
              <TabLabel label={t.label} letter={t.key} revealed={revealed} />
            </button>
          ))}
          {mark ? <span className="cx-tab-mark" style={mark} aria-hidden /> : null}
        </div>
        </div>
        <div className="cx-options-body">
          <div className="cx-options-panel" role="tabpanel" id={`options-panel-${tab}`} aria-labelledby={`options-tab-${tab}`}>
            <Suspense fallback={<div className="cx-shimmer">Loading…</div>}>
              <Panel tab={tab} />
            </Suspense>
          </div>
        </div>
      </section>
    </div>
  );
}

export default OptionsScreen;
