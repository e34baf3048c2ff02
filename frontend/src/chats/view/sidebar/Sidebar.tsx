// The page's left rail: every machine's chats grouped by project, newest work first, forks
// under the chat they came from; a click opens the chat. Loaded on demand with the chat engines.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { useLayout, useView } from "../../../app/hooks";
import { isNarrowNow, platform } from "../../../bridge/platform";
import { handlerLabel } from "../../../shortcuts/model/table";
import { registryStore } from "../../../machines/registry";
import { goNewChat, navigate } from "../../../navigation/store";
import { sidebar } from "../../../stores/layout";
import { markLabels, markOf, summarizeMarks } from "../../../stores/model/marks";
import { healthOf, type Health } from "../../../stores/model/hostConnection";
import { hostConnectionStore } from "../../../stores/hostConnection";
import { IconChevronDown, IconChevronRight, IconPin, IconPlus, IconSearch, IconSidebar } from "../../../theme/icons";
import { IconButton } from "../../../ui/buttons";
import { HealthDot, MarkDot } from "../../../ui/indicators";
import { startFleet } from "../../fleetRuntime";
import type { ChatRow } from "../../model/fleet";
import { hostLabel } from "../../model/fleet";
import { useFleet } from "../../useFleet";
import { WorktreeCleanup } from "../../worktrees/WorktreeCleanup";
import { newestAgent, projectTooltip, rowKey, rowTitle, shownRows, sidebarProjects, waitingToggle, type SidebarProject } from "../model/sidebar";
import { useChatQueues } from "../../useQueues";
import { setSearchPalette } from "../search/openSearch";
import { SidebarResize } from "./SidebarResize";
import { SidebarFoot } from "./SidebarFoot";
import { RenameField } from "./RenameField";
import { renameChatFromSidebar, renameProjectFromSidebar } from "./renames";
import "./sidebar.css";
import { agentShownName } from "../../../gateway/model/agentIcons";

const marked = (r: ChatRow) => markOf(r) !== null;

/** The chat or project whose name is being edited in place (one at a time). */
const renameStore = createStore<{ key: string | null }>(() => ({ key: null }));
const setRenaming = (key: string | null) => renameStore.setState({ key });

function ChatLine({ row, open, child }: { row: ChatRow; open: boolean; child?: boolean }) {
  const client = useQueryClient();
  const renaming = useStore(renameStore, (s) => s.key === `chat:${rowKey(row)}`);
  const mark = markOf(row);
  const agent = agentShownName(row.agent_info);
  const title = rowTitle(row);
  if (renaming) {
    return (
      <RenameField
        label="Chat name"
        value={row.title.trim()}
        onDone={(name) => {
          setRenaming(null);
          if (name !== null) renameChatFromSidebar(client, row.hostId, row.sessionId, name, row.title.trim());
        }}
      />
    );
  }
  const name = [title, agent, mark ? markLabels[mark] : "", row.pinnedAtMs !== null ? "pinned" : ""].filter(Boolean).join(", ");
  return (
    <button
      type="button"
      className="cx-side-row"
      data-open={open ? "" : undefined}
      data-child={child ? "" : undefined}
      data-strong={open || mark === "needs_action" || mark === "unread" ? "" : undefined}
      data-errored={!mark && row.errored ? "" : undefined}
      aria-label={name}
      aria-current={open ? "page" : undefined}
      disabled={row.pending}
      onClick={() => navigate({ kind: "chat", hostId: row.hostId, sessionId: row.sessionId })}
      onDoubleClick={() => row.hostUp && setRenaming(`chat:${rowKey(row)}`)}
    >
      <span className="cx-side-avatar" aria-hidden="true">{(agent.trim()[0] ?? "?").toUpperCase()}</span>
      <span className="cx-side-title">{title}</span>
      {row.pinnedAtMs !== null ? <IconPin size={11} className="cx-side-pin" /> : null}
      {mark ? <MarkDot mark={mark} /> : null}
    </button>
  );
}

function Project({ p, openKey, manyHosts, hostName, health }: { p: SidebarProject; openKey: string | null; manyHosts: boolean; hostName: string; health: Health }) {
  const [collapsed, setCollapsed] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const n = expanded ? p.rows.length : shownRows(p, openKey, marked);
  const marks = summarizeMarks([...p.rows, ...[...p.children.values()].flat()].map(markOf));
  const combined = collapsed ? marks.mark : null;
  const client = useQueryClient();
  const renaming = useStore(renameStore, (s) => s.key === `project:${p.key}`);
  return (
    <section className="cx-side-project" aria-label={p.name}>
      <div className="cx-side-project-head">
        {renaming ? (
          <RenameField
            label="Project name"
            value={p.name}
            onDone={(name) => {
              setRenaming(null);
              if (name !== null) renameProjectFromSidebar(client, p.hostId, p.path, name, p.name);
            }}
          />
        ) : (
          <button
            type="button"
            className="cx-side-project-name"
            aria-expanded={!collapsed}
            title={projectTooltip({ collapsed, summary: marks.text, path: p.path, hostName, health })}
            onClick={() => setCollapsed(!collapsed)}
            onDoubleClick={() => health !== "offline" && setRenaming(`project:${p.key}`)}
          >
            {collapsed ? <IconChevronRight size={12} /> : <IconChevronDown size={12} />}
            <span>{p.name}</span>
            {health === "up" ? null : <HealthDot health={health} labelled />}
            {manyHosts ? <span className="cx-side-dim">{hostName}</span> : null}
            {combined ? (
              <span className="cx-side-count">
                <MarkDot mark={combined} />
                {markLabels[combined]}
              </span>
            ) : (
              <span className="cx-side-count">{p.rows.length}</span>
            )}
          </button>
        )}
        <WorktreeCleanup hostId={p.hostId} path={p.path} name={p.name} />
        <IconButton
          label={`New chat in ${p.name}`}
          title={`New chat in ${p.name}`}
          variant="square"
          size={22}
          tone="text-3"
          onClick={() => goNewChat({ hostId: p.hostId, workspacePath: p.path, vantrel: newestAgent(p) })}
        >
          <IconPlus size={13} />
        </IconButton>
      </div>
      {collapsed
        ? null
        : p.rows.slice(0, n).map((r) => (
            <div key={rowKey(r)}>
              <ChatLine row={r} open={rowKey(r) === openKey} />
              {(p.children.get(rowKey(r)) ?? []).map((c) => (
                <ChatLine key={rowKey(c)} row={c} open={rowKey(c) === openKey} child />
              ))}
            </div>
          ))}
      {!collapsed && !expanded && p.rows.length > n ? (
        <button type="button" className="cx-side-more" onClick={() => setExpanded(true)}>
          {`${p.rows.length - n} more`}
        </button>
      ) : null}
      {!collapsed && expanded && p.rows.length > shownRows(p, openKey, marked) ? (
        <button type="button" className="cx-side-more" onClick={() => setExpanded(false)}>
          Show less
        </button>
      ) : null}
    </section>
  );
}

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
  const rows = useFleet((m) => m.sidebarRows);
  const labels = useFleet((m) => m.projectLabels);
  const view = useView();
  const hosts = useStore(registryStore, (s) => s.hosts);
  const conn = useStore(hostConnectionStore, (s) => s.conn);
  const waiting = useChatQueues().waiting;
  const [waitingOnly, setWaitingOnly] = useState(false);
  const toggle = waitingToggle(waiting.length, waitingOnly);
  const p = platform();
  const searchKey = handlerLabel("search", p.mac, p.phone);
  const openKey = view.kind === "chat" ? `${view.hostId}:${view.sessionId}` : null;
  const projects = useMemo(() => sidebarProjects(rows, labels), [rows, labels]);
  const manyHosts = new Set(projects.map((p) => p.hostId)).size > 1;
  const nameOf = (id: string) => {
    const h = hosts.find((x) => x.id === id);
    return hostLabel(id, h?.label ?? id);
  };
  return (
    <nav className="cx-sidebar cx-side" aria-label="Sidebar" style={isNarrowNow() ? undefined : { width }}>
      {isNarrowNow() ? null : <SidebarResize width={width} />}
      <div className="cx-side-head cx-drag">
        <IconButton label="Hide sidebar" title="Hide sidebar" className="cx-no-drag" onClick={() => sidebar.toggle()}>
          <IconSidebar />
        </IconButton>
        <span className="cx-side-brand">Palvenor</span>
      </div>
      <button type="button" className="cx-side-new" onClick={() => goNewChat()}>
        <IconPlus size={14} />
        New chat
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
      <div className="cx-side-projects">
        {waitingOnly ? (
          waiting.length === 0 ? (
            <p className="cx-side-empty">Nothing waiting on you</p>
          ) : (
            <div role="group" aria-label="Waiting for you">
              {waiting.map((r) => (
                <ChatLine key={rowKey(r)} row={r} open={rowKey(r) === openKey} />
              ))}
            </div>
          )
        ) : (
          <>
            {projects.length === 0 ? <p className="cx-side-empty">No chats yet.</p> : null}
            {projects.map((p) => (
              <Project key={p.key} p={p} openKey={openKey} manyHosts={manyHosts} hostName={nameOf(p.hostId)} health={healthOf(conn[p.hostId])} />
            ))}
          </>
        )}
      </div>
      <SidebarFoot />
    </nav>
  );
}
