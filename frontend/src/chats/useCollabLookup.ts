// React bindings of the collaboration lookups: every cached agent list, the chat a call
// targets, the line that says who dispatched a chat, and where that chat opens. Each re-renders only when its own
// answer changes.
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useCallback, useMemo, useRef, useSyncExternalStore } from "react";
import { useStore } from "zustand";
import { registryStore } from "../machines";
import {
  childrenOf, dispatchDetailLine, dispatcherOf, findChat, knownMachines, knownTarget, parentTarget, type CachedAgent, type Dispatcher, type KnownMachine,
} from "./model/collabLookup";
import type { ChatRow } from "./model/fleet";
import { isObj, type Json } from "./model/json";
import { useFleet } from "./useFleet";
import { queryKeys } from "../gateway/keys";

function agentsOf(data: unknown): CachedAgent[] {
  if (!isObj(data) || !Array.isArray(data.agents)) return [];
  const str = (v: unknown) => (typeof v === "string" ? v : undefined);
  return data.agents.flatMap((a) =>
    isObj(a) && typeof a.id === "string"
      ? [{ id: a.id, display_name: str(a.display_name), icon_light: str(a.icon_light), icon_dark: str(a.icon_dark) }]
      : [],
  );
}

const noLists: readonly (readonly CachedAgent[])[] = [];

/** The agents of every machine's cached `agents.list` answer. */
export function useAgentLists(): ReadonlyArray<readonly CachedAgent[]> {
  const client: QueryClient = useQueryClient();
  const memo = useRef<{ datas: unknown[]; lists: ReadonlyArray<readonly CachedAgent[]> }>({ datas: [], lists: noLists });
  const snapshot = useCallback(() => {
    const datas = client.getQueriesData({ queryKey: queryKeys.agents() }).map(([, d]) => d).filter((d) => d !== undefined);
    const m = memo.current;
    if (datas.length === m.datas.length && datas.every((d, i) => d === m.datas[i])) return m.lists;
    memo.current = { datas, lists: datas.map(agentsOf) };
    return memo.current.lists;
  }, [client]);
  const subscribe = useCallback((cb: () => void) => client.getQueryCache().subscribe(cb), [client]);
  return useSyncExternalStore(subscribe, snapshot);
}

/** The agent label and title of the chat a call targets, when the page knows it. */
export function useKnownTarget(target: string | undefined): { agentLabel: string; title: string } | undefined {
  const lists = useAgentLists();
  const key = useFleet((m) => {
    if (target === undefined) return "";
    const t = knownTarget(m.liveRows, lists, target);
    return t ? `${t.agentLabel}\u0000${t.title}` : "";
  });
  if (key === "") return undefined;
  const cut = key.indexOf("\u0000");
  return { agentLabel: key.slice(0, cut), title: key.slice(cut + 1) };
}

/** Where the chat with this id opens when the page's lists hold it, else null. */
export function useListedChat(sessionId: string | undefined): { hostId: string; sessionId: string } | null {
  const host = useFleet((m) => (sessionId === undefined ? "" : (findChat(m.liveRows, sessionId)?.hostId ?? "")));
  return host === "" || sessionId === undefined ? null : { hostId: host, sessionId };
}

/** "Dispatched by …" for the chat that started this one. */
function useDispatchDetailLine(d: Dispatcher | null): string {
  const lists = useAgentLists();
  return useFleet((m) => (d ? dispatchDetailLine(d, m.liveRows, lists) : ""));
}

/** The registry's machines with their endpoint ids ("local" has the account's id for it, when known). */
function useKnownMachines(): readonly KnownMachine[] {
  const hosts = useStore(registryStore, (s) => s.hosts);
  const localId = useStore(registryStore, (s) => s.localEndpointId);
  return useMemo(() => knownMachines(hosts, localId), [hosts, localId]);
}

/** The chat that started this one: its title, its tooltip and where it opens (null: it does not). */
export interface ParentChat {
  sessionId: string;
  title: string;
  tooltip: string;
  open: { hostId: string; sessionId: string } | null;
}

/** The parent chat named by a chat's `parent` record, on whichever machine holds it. */
export function useParentChat(parent: Json | null, hostId: string): ParentChat | null {
  const d = parent && typeof parent.session_id === "string" && parent.session_id !== "" ? dispatcherOf(parent) : null;
  const line = useDispatchDetailLine(d);
  // The answer as one text, so that the view re-renders only when it changes.
  const machines = useKnownMachines();
  const where = useFleet((m) => {
    if (!d) return "";
    const t = parentTarget(d, m.liveRows, hostId, machines);
    return "refused" in t ? `!${t.refused}` : t.hostId;
  });
  if (!d) return null;
  const refused = where.startsWith("!") ? where.slice(1) : null;
  return {
    sessionId: d.sessionId,
    title: d.title ?? "New chat",
    tooltip: refused === null ? line : d.sessionId.startsWith("ext-") ? refused : `${line} · ${refused}`,
    open: refused === null ? { hostId: where, sessionId: d.sessionId } : null,
  };
}

/** The chats this chat dispatched, on whichever machine they run. */
export function useChildChats(hostId: string, sessionId: string): readonly ChatRow[] {
  const machines = useKnownMachines();
  const rows = useFleet((m) => m.liveRows);
  return useMemo(() => childrenOf(rows, { hostId, sessionId }, machines), [rows, hostId, sessionId, machines]);
}
