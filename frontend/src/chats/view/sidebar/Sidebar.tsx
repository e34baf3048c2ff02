// The page's left rail: every machine's chats grouped by project, newest work first, forks
// under the chat they came from; a click opens the chat. Loaded on demand with the chat engines.
import { useQueryClient } from "@tanstack/react-query";
import { forwardRef, useEffect, useMemo, useRef, useState, type HTMLAttributes } from "react";
import { Virtuoso, type VirtuosoHandle } from "react-virtuoso";
import { useStore } from "zustand";
import { useLayout, useView } from "../../../ui/hooks";
import { isNarrowNow, platform } from "../../../bridge/platform";
import { handlerLabel } from "../../../shortcuts/model/table";
import { sidebarPrefix } from "../../../ui/sidebarControl";
import { registryStore } from "../../../machines";
import { goNewChat } from "../../../navigation/store";
import { sidebar } from "../../../stores/layout";
import { healthOf } from "../../../stores/model/hostConnection";
import { hostConnectionStore } from "../../../stores/hostConnection";
import { IconPlus, IconSearch, IconSidebar } from "../../../theme/icons";
import { IconButton } from "../../../ui/buttons";
import { MarkDot } from "../../../ui/indicators";
import { useNarrow } from "../../../ui/menu";
import { startFleet } from "../../fleetRuntime";
import type { ChatRow } from "../../model/fleet";
import { hostLabel } from "../../../machines/model";
import { useFleet } from "../../useFleet";
import { fleetProjects, rowKey, waitingToggle } from "../model/sidebar";
import { railChatKey, railItems, type RailItem } from "../model/sidebarRail";
import { useEditors } from "../editor/useEditor";
import { useChatQueues } from "../../useQueues";
import { setSearchPalette } from "../search/openSearch";
import { ChatLine } from "./ChatLine";
import { OpenHighlight } from "./OpenHighlight";
import { marked, ProjectGroup } from "./ProjectGroup";
import { focusRailItem, railGroups } from "./railReveal";
import { railView } from "./railView";
import { SidebarDialogs } from "./SidebarDialogs";
import { SidebarResize } from "./SidebarResize";
import { SidebarFoot } from "./SidebarFoot";
import { useQuickSwitch, useRailKeys } from "./useRailKeys";
import { useRailTabStop } from "./useRailTabStop";
import "./sidebar.css";

/** How far beyond the visible part (in px, each way) groups are drawn, for smooth scrolling. */
const overscanPx = 400;

/** The waiting chats' list, one group to assistive tools as before it was drawn in parts. */
const WaitingList = forwardRef<HTMLDivElement, HTMLAttributes<HTMLDivElement>>(function WaitingList(props, ref) {
  return <div {...props} ref={ref} role="group" aria-label="Waiting for you" />;
});
const waitingComponents = { List: WaitingList };

export default function Sidebar() {
  const client = useQueryClient();
  // The engine starts after the first render; the rows are read again once it runs.
  const [, setStarted] = useState(0);
  useEffect(() => {
    const stop = startFleet(client);
    const t = setTimeout(() => setStarted((n) => n + 1), 0);
    return () => {
      clearTimeout(t);
      stop();
    };
  }, [client]);
  const width = useLayout((s) => s.sidebarWidth);
  // Closed, it is drawn only for its closing transition: out of reach meanwhile.
  const open = useLayout((s) => s.sidebarOpen);
  const listed = useFleet((m) => m.sidebarRows);
  const queues = useChatQueues();
  // The chats being started, then the listed chats with their review marks.
  const rows = useMemo(() => [...listed.filter((r) => r.pending), ...queues.rows], [listed, queues.rows]);
  const labels = useFleet((m) => m.projectLabels);
  const kept = useFleet((m) => m.keptProjects);
  const archived = useFleet((m) => m.archivedRows);
  const view = useView();
  const hosts = useStore(registryStore, (s) => s.hosts);
  const conn = useStore(hostConnectionStore, (s) => s.conn);
  const waiting = queues.waiting;
  const [waitingOnly, setWaitingOnly] = useState(false);
  const toggle = waitingToggle(waiting.length, waitingOnly);
  const p = platform();
  const searchKey = handlerLabel("search", p.mac, p.phone);
  const newChatKey = handlerLabel("newChat", p.mac, p.phone);
  const openKey = view.kind === "chat" ? `${view.hostId}:${view.sessionId}` : null;
  const hostOrder = useMemo(() => hosts.map((h) => h.id), [hosts]);
  const projects = useMemo(
    () => fleetProjects({ sidebarRows: rows, projectLabels: labels, keptProjects: kept, archivedRows: archived }, hostOrder),
    [rows, labels, kept, archived, hostOrder],
  );
  const manyHosts = new Set(projects.map((p) => p.hostId)).size > 1;
  const nameOf = (id: string) => {
    const h = hosts.find((x) => x.id === id);
    return hostLabel(id, h?.label ?? id);
  };
  const folds = useStore(railView, (s) => s.collapsed);
  const expandedSet = useStore(railView, (s) => s.expanded);
  const hiddenKids = useStore(railView, (s) => s.hiddenChildren);
  const items: RailItem[] = useMemo(() => {
    if (!waitingOnly) return railItems(projects, { collapsed: folds, expanded: expandedSet, hiddenChildren: hiddenKids }, openKey, marked);
    return waiting.map((r) => ({ key: railChatKey(r), kind: "chat" as const, parent: null, fold: null, foldKey: null, row: r }));
  }, [waitingOnly, waiting, projects, folds, expandedSet, hiddenKids, openKey]);
  const shown = useMemo(() => items.flatMap((i) => (i.row ? [i.row] : [])), [items]);
  const openRailKey = openKey === null ? null : `chat:${openKey}`;
  const groups = useMemo(() => railGroups(items), [items]);
  const itemKeys = useMemo(() => items.map((i) => i.key), [items]);
  const [listEl, setListEl] = useState<HTMLDivElement | null>(null);
  const drawn = useRef<VirtuosoHandle | null>(null);
  const focusItem = (key: string) => {
    if (listEl) focusRailItem(listEl, drawn, groups.get(key), key);
  };
  const keys = useRailKeys(client, items, openRailKey, focusItem);
  useQuickSwitch(client, shown, p.mac);
  const editors = useEditors();
  const narrow = useNarrow();
  useRailTabStop(listEl, openRailKey, itemKeys, focusItem);
  const queueHosts = new Set(waiting.map((r: ChatRow) => r.hostId)).size > 1;
  return (
    <nav className="cx-sidebar cx-side" aria-label="Sidebar" style={isNarrowNow() ? undefined : { width }} aria-hidden={open ? undefined : true} inert={!open}>
      {isNarrowNow() ? null : <SidebarResize width={width} />}
      <div className="cx-side-head cx-drag">
        {/* Room for the window's own buttons (macOS app) or where they would be (a desktop browser). */}
        {sidebarPrefix(p, isNarrowNow()) === "none" ? null : <div className="cx-side-head-gap" aria-hidden="true" />}
        <IconButton label="Hide sidebar" title="Hide sidebar" className="cx-no-drag" onClick={() => sidebar.toggle()}>
          <IconSidebar />
        </IconButton>
        <span className="cx-side-brand">Palvenor</span>
      </div>
      <button type="button" className="cx-side-new" title={newChatKey ? `New chat (${newChatKey})` : undefined} onClick={() => goNewChat()}>
        <IconPlus size={14} />
        New chat
        {newChatKey ? <kbd className="cx-side-kbd" aria-hidden="true">{newChatKey}</kbd> : null}
      </button>
      <button type="button" className="cx-side-new cx-side-search" title={searchKey ? `Search chats (${searchKey})` : undefined} onClick={() => setSearchPalette(true)}>
        <IconSearch size={14} />
        Search chats
      </button>
      {toggle.shown ? (
        <div className="cx-side-queues" role="group" aria-label="Queues">
          <button type="button" className="cx-side-queue" aria-pressed={waitingOnly} title={toggle.tooltip} onClick={() => setWaitingOnly(!waitingOnly)}>
            <MarkDot mark="needs_action" />
            <span>Waiting for you</span>
            <span className="cx-side-count">{waiting.length}</span>
          </button>
        </div>
      ) : null}
      <div className="cx-side-projects" data-rail-keys="" ref={setListEl} onKeyDown={keys.onKeyDown} onKeyUp={keys.onKeyUp}>
        <OpenHighlight container={listEl} openKey={openRailKey} />
        {waitingOnly ? (
          waiting.length === 0 ? (
            <p className="cx-side-empty">Nothing waiting on you</p>
          ) : listEl ? (
            <Virtuoso
              key="waiting"
              ref={drawn}
              customScrollParent={listEl}
              data={waiting}
              increaseViewportBy={overscanPx}
              computeItemKey={(_, r) => rowKey(r)}
              components={waitingComponents}
              itemContent={(_, r) => <ChatLine row={r} open={rowKey(r) === openKey} suffix={queueHosts ? nameOf(r.hostId) : null} />}
            />
          ) : null
        ) : (
          <>
            {projects.length === 0 ? <p className="cx-side-empty">No chats yet.</p> : null}
            {listEl ? (
              <Virtuoso
                key="projects"
                ref={drawn}
                customScrollParent={listEl}
                data={projects}
                increaseViewportBy={overscanPx}
                computeItemKey={(_, pr) => pr.key}
                itemContent={(_, pr) => (
                  <ProjectGroup
                    p={pr}
                    openKey={openKey}
                    manyHosts={manyHosts}
                    hostName={nameOf(pr.hostId)}
                    health={healthOf(conn[pr.hostId])}
                    editor={editors.current}
                    narrow={narrow}
                  />
                )}
              />
            ) : null}
          </>
        )}
      </div>
      <SidebarFoot />
      <SidebarDialogs />
    </nav>
  );
}
