// The sidebar under the keyboard: arrow keys, Home and End walk its items and open the chats
// they land on (a held, repeating key opens when it is let go), Left and Right fold; the
// context-menu key and Shift+F10 open the item's menu; Enter on the open chat, typing or pasting
// go to the composer. And the quick switch on the window.
import type { QueryClient } from "@tanstack/query-core";
import { useEffect, useRef, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { overlayOpen } from "../../../shortcuts/bind";
import { hostHealth } from "../../../stores/hostConnection";
import { navStore } from "../../../navigation/store";
import { fleetEngine } from "../../fleetRuntime";
import { chatFlows } from "../../flowsRuntime";
import type { ChatRow } from "../../model/fleet";
import { rowKey } from "../model/sidebar";
import { QuickSwitch } from "../model/quickSwitch";
import { railStep, type RailItem } from "../model/sidebarRail";
import { railView, setIn, setMenu } from "./railView";
import { focusComposer } from "../composer/focus";

/** Marks the rail while the keyboard walks it: a chat opened from it leaves the focus there. */
export const keyboardWalkAttr = "data-rail-itemboard";

/** `focus` brings an item in and focuses it, drawn or not. */
export function useRailKeys(client: QueryClient, items: readonly RailItem[], openRailKey: string | null, focus: (key: string) => void) {
  const pendingOpen = useRef<ChatRow | null>(null);
  const open = (r: ChatRow) => chatFlows(client).openConversation(r.hostId, r.sessionId);
  const onKeyDown = (e: ReactKeyboardEvent<HTMLElement>) => {
    if (e.defaultPrevented) return;
    // A button beside an item (its menu's, once the menu closed on it) walks from that item.
    const el = e.target instanceof HTMLElement ? e.target : null;
    const target = el?.closest<HTMLElement>("[data-rail-item]") ?? el?.closest("[data-rail-row]")?.querySelector<HTMLElement>("[data-rail-item]") ?? null;
    if (!target || e.target instanceof HTMLInputElement) return;
    const at = target.dataset.railItem ?? "";
    if (e.key === "Tab") return;
    if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey && !e.ctrlKey && !e.metaKey && !e.altKey)) {
      e.preventDefault();
      if (!(target as HTMLButtonElement).disabled) setMenu(at);
      return;
    }
    if (e.ctrlKey || e.metaKey) {
      if (!e.altKey && !e.shiftKey && e.key.toLowerCase() === "v") focusComposer();
      return;
    }
    if (e.altKey) return;
    if (e.key === "Enter" && at === openRailKey) {
      if (focusComposer()) e.preventDefault();
      return;
    }
    if (e.key.length === 1 && e.key !== " ") {
      focusComposer();
      return;
    }
    const step = railStep(items, at, e.key);
    if (!step) return;
    e.preventDefault();
    if ("fold" in step) {
      const kind = items.find((x) => x.key === at)?.kind;
      setIn(kind === "project" ? "collapsed" : "hiddenChildren", step.fold, !step.open);
      return;
    }
    focus(step.focus);
    const row = items.find((x) => x.key === step.focus)?.row ?? null;
    if (!row || row.pending) return;
    if (e.repeat) pendingOpen.current = row;
    else {
      pendingOpen.current = null;
      open(row);
    }
  };
  const onKeyUp = () => {
    const row = pendingOpen.current;
    pendingOpen.current = null;
    if (row) open(row);
  };
  return { onKeyDown, onKeyUp };
}

function listen<E extends Event>(target: EventTarget, type: string, fn: (e: E) => void, opts?: AddEventListenerOptions): () => void {
  const f = fn as EventListener;
  target.addEventListener(type, f, opts);
  return () => target.removeEventListener(type, f, opts);
}

/** The quick switch over the rows shown now (the first 10 get numbers). */
export function useQuickSwitch(client: QueryClient, shown: readonly ChatRow[], mac: boolean): void {
  const rows = useRef(shown);
  rows.current = shown;
  useEffect(() => {
    const q = new QuickSwitch<ChatRow>({
      mac,
      rows: () => rows.current,
      canOpen: (r) => {
        const live = fleetEngine()?.store.getState().liveRows ?? [];
        const now = live.find((x) => x.hostId === r.hostId && x.sessionId === r.sessionId);
        return now !== undefined && !now.pending && now.hiddenAtMs === null;
      },
      open: (r) => chatFlows(client).openConversation(r.hostId, r.sessionId),
      dialogOpen: () => overlayOpen(document),
      canArchiveOpen: () => {
        const v = navStore.getState().view;
        return v.kind === "chat" && hostHealth(v.hostId) !== "offline";
      },
      show: (numbered) => railView.setState({ numbers: new Map((numbered ?? []).map((r, i) => [rowKey(r), (i + 1) % 10])) }),
      later: (fn, ms) => {
        const t = setTimeout(fn, ms);
        return () => clearTimeout(t);
      },
    });
    const onKey = (e: KeyboardEvent) => {
      if (e.type !== "keydown" && e.type !== "keyup") return;
      if (q.key({ type: e.type, key: e.key, code: e.code, repeat: e.repeat, ctrlKey: e.ctrlKey, metaKey: e.metaKey, altKey: e.altKey, shiftKey: e.shiftKey, isComposing: e.isComposing, keyCode: e.keyCode })) {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    const reset = () => q.reset();
    const hidden = () => document.visibilityState === "hidden" && q.reset();
    const interrupt = () => q.interrupt();
    const intoDialog = (e: FocusEvent) => e.target instanceof Element && e.target.closest('[role="dialog"], [role="alertdialog"]') !== null && q.interrupt();
    const opts = { capture: true } as const;
    const offs = [
      listen(window, "keydown", onKey, opts),
      listen(window, "keyup", onKey, opts),
      listen(window, "blur", reset),
      listen(window, "pointerdown", interrupt, opts),
      listen(document, "visibilitychange", hidden),
      listen(document, "focusin", intoDialog),
    ];
    return () => {
      q.reset();
      for (const off of offs) off();
    };
  }, [client, mac]);
}
