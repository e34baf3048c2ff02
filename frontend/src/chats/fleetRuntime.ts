// The page's one fleet engine, fed by the host registry, the connection store and the view.
import type { QueryClient } from "@tanstack/query-core";
import { subscribeGatewayEvents } from "../bridge/gatewayEvents";
import { sessionApi } from "../gateway/api/sessions";
import { fetchSessionListPass } from "../gateway/client";
import { randomUuid } from "../gateway/model/ids";
import { queryKeys } from "../gateway/keys";
import { families } from "../gateway/queries";
import { cachedSessions } from "../gateway/sessions";
import { registryStore } from "../machines";
import { navStore } from "../navigation/store";
import { keys } from "../storage/keys";
import { pruneStoredQueries } from "../storage/queryCache";
import { sessionListCache } from "../storage/sessionCache";
import { readFlag } from "../storage/records";
import { readJson, removeKey, writeJson } from "../storage/storage";
import { ViewerStateMigration } from "./migration";
import { legacyFromBare } from "./model/migration";
import { hostConnectionStore } from "../stores/hostConnection";
import { FleetEngine, subscriptionTag, type FleetHost } from "./fleet";
import { recentProjects, type ChatRow } from "./model/fleet";
import { fleetProjects, sidebarOrder } from "./view/model/sidebar";
import { workspaceApi } from "../gateway/api/workspaces";

let engine: FleetEngine | null = null;
let users = 0;
let stopFeeds: Array<() => void> = [];

function hostsNow(): FleetHost[] {
  const conn = hostConnectionStore.getState();
  return registryStore.getState().hosts.map((h) => {
    const r = conn.conn[h.id];
    return { id: h.id, label: h.label, connected: r?.connected === true, healthy: r?.healthy !== false, compat: conn.compat[h.id] ?? null };
  });
}

function openNow() {
  const v = navStore.getState().view;
  if (v.kind !== "chat") return null;
  const visible = typeof document === "undefined" || document.visibilityState !== "hidden";
  return { hostId: v.hostId, sessionId: v.sessionId, visible };
}

/** The running engine (null before the application root started it). */
export const fleetEngine = (): FleetEngine | null => engine;

/** The chats the sidebar shows now, in its order (no archived, held or still-starting chats). */
export function sidebarChats(): ChatRow[] {
  if (!engine) return [];
  return sidebarOrder(fleetProjects(engine.store.getState(), registryStore.getState().hosts.map((h) => h.id)));
}

/** The sidebar order and the most recent project, for the application's shortcuts. */
export function fleetShortcutProviders() {
  return {
    order: () => sidebarChats().map((r) => ({ hostId: r.hostId, sessionId: r.sessionId })),
    recentProject: () => {
      if (!engine) return null;
      const s = engine.store.getState();
      const usable = (h: string) => s.fleetRows.some((r) => r.hostId === h && r.hostUp);
      const p = recentProjects(s.fleetRows, usable, s.projectLabels, 1)[0];
      return p ? { hostId: p.hostId, workspacePath: p.path, vantrel: typeof p.agent_info?.id === "string" ? p.agent_info.id : "" } : null;
    },
  };
}

function viewerStateMigration(client: QueryClient): ViewerStateMigration {
  const [names, projects, archive, pins, lastSeen] = keys.legacyViewerState;
  return new ViewerStateMigration({
    done: () => readFlag(keys.migratedToDaemon),
    legacy: () => legacyFromBare(readJson(names), readJson(projects), readJson(archive), readJson(pins), readJson(lastSeen)),
    push: (host, method, params) => sessionApi.viewerState(host, method, params),
    refetch: (host) => void client.invalidateQueries({ queryKey: queryKeys.sessions(host) }).catch(() => {}),
    finish: () => {
      writeJson(keys.migratedToDaemon, true);
      for (const k of keys.legacyViewerState) removeKey(k);
    },
  });
}

/** Starts the engine once per page load; the returned stop ends it when the last user leaves. */
export function startFleet(client: QueryClient): () => void {
  users += 1;
  if (!engine) {
    const storage = typeof localStorage === "undefined" ? undefined : localStorage;
    const e = new FleetEngine({
      client,
      tag: subscriptionTag(storage, randomUuid, keys.subscriptionTag),
      now: () => Date.now(),
      subscribe: subscribeGatewayEvents,
      listPass: (host, cursor, hidden) => fetchSessionListPass(host, cursor, hidden),
      sessions: sessionApi,
      agents: (host) => client.fetchQuery(families.agentsList(host)),
      workspaces: (host) => workspaceApi.list(host),
      cache: {
        initial: cachedSessions,
        record: (host, sessions) => sessionListCache.record(host, sessions),
      },
      forgetHosts: (kept) => {
        // Only once the native side listed its machines: the stored list of hosts may be stale.
        if (registryStore.getState().listed === null) return;
        sessionListCache.keepHosts(kept);
        pruneStoredQueries(kept);
      },
    });
    engine = e;
    const feedHosts = () => e.setHosts(hostsNow());
    const feedOpen = () => e.setOpen(openNow());
    stopFeeds = [registryStore.subscribe(feedHosts), hostConnectionStore.subscribe(feedHosts), navStore.subscribe(feedOpen)];
    if (typeof document !== "undefined") {
      document.addEventListener("visibilitychange", feedOpen);
      stopFeeds.push(() => document.removeEventListener("visibilitychange", feedOpen));
    }
    const migration = viewerStateMigration(client);
    stopFeeds.push(e.store.subscribe(() => void migration.run(new Set(e.hostIds()), e.answeredHosts(), e.store.getState().liveRows)));
    feedHosts();
    feedOpen();
  }
  return () => {
    users -= 1;
    if (users > 0 || !engine) return;
    for (const f of stopFeeds) f();
    stopFeeds = [];
    engine.stop();
    engine = null;
  };
}
