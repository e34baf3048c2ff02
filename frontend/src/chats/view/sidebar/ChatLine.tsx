// One chat row of the sidebar: a click opens the chat, a double-click renames it in place, its
// options menu (also on a right-click) renames, forks, pins, archives or deletes it, and a
// toggle shows or hides the chats forked from it. The menu is drawn only once the pointer or
// the focus has come to the row.
import { useQueryClient } from "@tanstack/react-query";
import { memo, useState } from "react";
import { useStore } from "zustand";
import { useHostHealth } from "../../../ui/hooks";
import { platform } from "../../../bridge/platform";
import { clockTime, relativeTime } from "../../../machines/model";
import { markLabels, markOf } from "../../../stores/model/marks";
import { IconChevronDown, IconChevronRight, IconPin } from "../../../theme/icons";
import { MarkDot } from "../../../ui/indicators";
import { agentShownName } from "../../../gateway/model/agentIcons";
import { AgentIcon } from "../../../ui/AgentIcon";
import { agentIcons } from "../../model/collabLookup";
import { chatFlows } from "../../flowsRuntime";
import type { ChatRow } from "../../model/fleet";
import { rowKey, rowTitle } from "../model/sidebar";
import { chatRowMenu, rowStatusCard, type ChatRowAction } from "../model/sidebarMenus";
import { childrenKey, railChatKey } from "../model/sidebarRail";
import { RenameField } from "../../../ui/RenameField";
import { renameChatFromSidebar } from "./renames";
import { askDelete, forkFromSidebar, pinFromSidebar } from "./rowActions";
import { RailMenu } from "./RailMenu";
import { railView, setIn, setMenu, setRenaming } from "./railView";

export interface ChatLineProps {
  row: ChatRow;
  open: boolean;
  child?: boolean;
  /** Shown after the title: the chat it was forked from, or its machine. */
  suffix?: string | null;
  /** The number of chats forked from it that the tree lists under it. */
  kids?: number;
}

/** The chat's status and facts, shown in its menu on touch devices, which have no tooltips. */
function RowCard({ row, markLabel }: { row: ChatRow; markLabel: string | null }) {
  const health = useHostHealth(row.hostId);
  const [now] = useState(() => Date.now());
  const c = rowStatusCard(
    {
      markLabel, errored: row.errored, health, pinned: row.pinnedAtMs !== null, lastActivityMs: row.lastActivityMs, createdAtMs: row.createdAtMs,
      agent: agentShownName(row.agent_info), modelLabel: row.model_label, model: row.model, branch: row.branch, workspace: row.workspacePath,
      machine: row.hostLabel,
    },
    (ms) => `${relativeTime(ms, now)} · ${clockTime(ms, now)}`,
  );
  return (
    <>
      <div className="cx-am-card-status">{c.status}</div>
      <dl>
        {c.lines.map(([k, v]) => (
          <div key={k} style={{ display: "contents" }}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
    </>
  );
}

function ChatLineView({ row, open, child, suffix, kids = 0 }: ChatLineProps) {
  const client = useQueryClient();
  const railKey = railChatKey(row);
  const renaming = useStore(railView, (s) => s.renaming === railKey);
  const menuOpen = useStore(railView, (s) => s.menu === railKey);
  const number = useStore(railView, (s) => s.numbers.get(rowKey(row)));
  const kidsHidden = useStore(railView, (s) => s.hiddenChildren.has(childrenKey(row)));
  // A machine that reports unhealthy is still connected: only an offline one holds the menu back.
  const offline = useHostHealth(row.hostId) === "offline";
  // Touch devices have no pointer to come first: their menus are drawn at once.
  const touch = platform().noHover;
  const [armed, setArmed] = useState(touch);
  const mark = markOf(row);
  const agent = agentShownName(row.agent_info);
  const icons = agentIcons(row, undefined, []);
  const title = rowTitle(row);
  if (renaming) {
    return (
      <RenameField
          className="cx-side-rename"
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
  const act: Record<ChatRowAction, () => void> = {
    rename: () => setRenaming(railKey),
    fork: () => forkFromSidebar(client, row),
    pin: () => pinFromSidebar(client, row),
    archive: () => chatFlows(client).archiveConversation(row.hostId, row.sessionId),
    delete: () => askDelete(row, title),
  };
  const items = chatRowMenu({ pinned: row.pinnedAtMs !== null, offline }).map((it) => ({
    label: it.label, disabled: it.disabled, danger: it.danger, onSelect: act[it.action],
  }));
  const withMenu = !row.pending && (armed || menuOpen);
  return (
    <div className="cx-side-line" data-rail-row="" data-child={child ? "" : undefined} onPointerEnter={() => setArmed(true)} onFocus={() => setArmed(true)}>
      <button
        type="button"
        className="cx-side-row"
        data-rail-item={railKey}
        data-open={open ? "" : undefined}
        data-child={child ? "" : undefined}
        data-strong={open || mark === "needs_action" || mark === "unread" ? "" : undefined}
        data-errored={!mark && row.errored ? "" : undefined}
        aria-label={name}
        aria-current={open ? "page" : undefined}
        disabled={row.pending}
        onClick={() => chatFlows(client).openConversation(row.hostId, row.sessionId)}
        onDoubleClick={() => !offline && setRenaming(railKey)}
        onContextMenu={(e) => {
          if (row.pending) return;
          e.preventDefault();
          setArmed(true);
          setMenu(railKey);
        }}
      >
        <AgentIcon
          name={agent}
          light={icons.light}
          dark={icons.dark}
          size={16}
          fallback={<span className="cx-side-avatar" aria-hidden="true">{(agent.trim()[0] ?? "?").toUpperCase()}</span>}
        />
        <span className="cx-side-title">{title}</span>
        {suffix ? <span className="cx-side-suffix">{suffix}</span> : null}
        {kids > 0 && kidsHidden ? <span className="cx-side-suffix">{`· ${kids}`}</span> : null}
        {row.pinnedAtMs !== null ? <IconPin size={11} className="cx-side-pin" /> : null}
        {mark ? <MarkDot mark={mark} /> : null}
        {number !== undefined ? <kbd className="cx-side-number">{number}</kbd> : null}
      </button>
      {kids > 0 ? (
        <button
          type="button"
          className="cx-side-kids"
          aria-label={kidsHidden ? `Show ${kids} chats under ${title}` : `Hide chats under ${title}`}
          title={kidsHidden ? `Show ${kids} chats under ${title}` : `Hide chats under ${title}`}
          onClick={() => setIn("hiddenChildren", childrenKey(row), !kidsHidden)}
        >
          {kidsHidden ? <IconChevronRight size={11} /> : <IconChevronDown size={11} />}
        </button>
      ) : null}
      {withMenu ? (
        <RailMenu railKey={railKey} label={`Options for ${title}`} menuLabel="Chat options" items={items} card={touch ? <RowCard row={row} markLabel={mark ? markLabels[mark] : null} /> : undefined} />
      ) : null}
    </div>
  );
}

// Both key sets count: the review queue adds its fields to a row that had none.
const sameRow = (a: ChatRow, b: ChatRow) =>
  Object.keys(a).length === Object.keys(b).length && (Object.keys(a) as (keyof ChatRow)[]).every((k) => a[k] === b[k]);

/** Redrawn only when one of its inputs changes, the row compared field by field. */
export const ChatLine = memo(ChatLineView, (a, b) =>
  a.open === b.open && a.child === b.child && a.suffix === b.suffix && a.kids === b.kids && sameRow(a.row, b.row));
