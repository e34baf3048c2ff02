// One project of the sidebar: its header (collapse, rename, its options menu, also on a
// right-click, and "New chat in"), its shown chat rows with their forks, and the "more" line.
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useStore } from "zustand";
import { goNewChat, navigate } from "../../../navigation/store";
import { markLabels, markOf, summarizeMarks } from "../../../stores/model/marks";
import type { Health } from "../../../stores/model/hostConnection";
import { IconChevronDown, IconChevronRight, IconPlus } from "../../../theme/icons";
import { IconButton } from "../../../ui/buttons";
import { HealthDot, MarkDot } from "../../../ui/indicators";
import { shownTitle, type ChatRow } from "../../model/fleet";
import { WorktreeCleanup } from "../../worktrees/WorktreeCleanup";
import type { EditorEntry } from "../model/editor";
import { newestAgent, projectTooltip, rowKey, shownRows, type SidebarProject } from "../model/sidebar";
import { projectMenu, type ProjectAction } from "../model/sidebarMenus";
import { childrenKey, railMoreKey, railProjectKey, visibleRowCount } from "../model/sidebarRail";
import { openOnce } from "../editor/useEditor";
import { ChatLine } from "./ChatLine";
import { RenameField } from "../../../ui/RenameField";
import { renameProjectFromSidebar } from "./renames";
import { askArchiveProject } from "./rowActions";
import { RailMenu } from "./RailMenu";
import { railView, setIn, setMenu, setRenaming } from "./railView";

export const marked = (r: ChatRow) => markOf(r) !== null;

const parentSuffix = (r: ChatRow): string | null => {
  if (!r.parent) return null;
  const t = typeof r.parent.title === "string" ? r.parent.title.trim() : "";
  return `↑ ${t ? shownTitle(t) : "Untitled chat"}`;
};

export function ProjectGroup({ p, openKey, manyHosts, hostName, health, editor, narrow }: {
  p: SidebarProject;
  openKey: string | null;
  manyHosts: boolean;
  hostName: string;
  health: Health;
  editor: EditorEntry | null;
  narrow: boolean;
}) {
  const client = useQueryClient();
  const view = useStore(railView, (s) => s);
  const head = railProjectKey(p.key);
  const collapsed = view.collapsed.has(p.key);
  const expanded = view.expanded.has(p.key);
  const renaming = view.renaming === head;
  const menuOpen = view.menu === head;
  const [armed, setArmed] = useState(false);
  const n = visibleRowCount(p, view, openKey, marked);
  const all = [...p.rows, ...[...p.children.values()].flat()];
  const marks = summarizeMarks(all.map(markOf));
  const combined = collapsed ? marks.mark : null;
  const offline = health === "offline";
  const newChat = () => goNewChat({ hostId: p.hostId, workspacePath: p.path, vantrel: newestAgent(p) });
  const act: Record<ProjectAction, () => void> = {
    "new-chat": newChat,
    worktrees: () => navigate({ kind: "utility", which: "worktrees", hostId: p.hostId, deepLink: { hostId: p.hostId, repoPath: p.path } }),
    terminal: () => navigate({ kind: "terminal", hostId: p.hostId, cwd: p.path }),
    editor: () => {
      if (editor) void openOnce(client, editor, p.hostId, p.path);
    },
    rename: () => setRenaming(head),
    archive: () => askArchiveProject({ hostId: p.hostId, path: p.path, name: p.name, chats: all.length }),
  };
  const items = projectMenu({ name: p.name, offline, local: p.hostId === "local", editorName: editor?.name ?? null, narrow }).map((it) => ({
    label: it.label, disabled: it.disabled, separatorBefore: it.separatorBefore, onSelect: act[it.action],
  }));
  return (
    <section className="cx-side-project" aria-label={p.name}>
      <div className="cx-side-project-head" data-rail-row="" onPointerEnter={() => setArmed(true)} onFocus={() => setArmed(true)}>
        {renaming ? (
          <RenameField
          className="cx-side-rename"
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
            data-rail-item={head}
            aria-expanded={!collapsed}
            title={projectTooltip({ collapsed, summary: marks.text, path: p.path, hostName, health })}
            onClick={() => setIn("collapsed", p.key, !collapsed)}
            onDoubleClick={() => !offline && setRenaming(head)}
            onContextMenu={(e) => {
              e.preventDefault();
              setArmed(true);
              setMenu(head);
            }}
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
        {armed || menuOpen ? <RailMenu railKey={head} label={`${p.name} options`} menuLabel="Project options" items={items} /> : <span className="cx-side-menu-slot" aria-hidden="true" />}
        <IconButton label={`New chat in ${p.name}`} title={`New chat in ${p.name}`} variant="square" size={22} tone="text-3" onClick={newChat}>
          <IconPlus size={13} />
        </IconButton>
      </div>
      {collapsed
        ? null
        : p.rows.slice(0, n).map((r) => {
            const kids = p.children.get(rowKey(r)) ?? [];
            const kidsShown = !view.hiddenChildren.has(childrenKey(r));
            return (
              <div key={rowKey(r)}>
                <ChatLine row={r} open={rowKey(r) === openKey} suffix={parentSuffix(r)} kids={kids.length} />
                {kidsShown
                  ? kids.map((c) => (
                      <ChatLine key={rowKey(c)} row={c} open={rowKey(c) === openKey} child suffix={c.hostId === r.hostId ? null : c.hostLabel} />
                    ))
                  : null}
              </div>
            );
          })}
      {!collapsed && p.rows.length > shownRows(p, openKey, marked) ? (
        <button type="button" className="cx-side-more" data-rail-item={railMoreKey(p.key)} onClick={() => setIn("expanded", p.key, !expanded)}>
          {expanded ? "Show less" : `${p.rows.length - n} more`}
        </button>
      ) : null}
    </section>
  );
}
