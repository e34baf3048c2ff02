// The chat details panel beside a chat (or over it on narrow layouts): the goal, the changes of
// the chat's checkouts, the chats and sub-agents it works with, and its usage and cost.
import { lazy, Suspense, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { platform } from "../../../bridge/platform";
import { navigate } from "../../../navigation/store";
import { isWebAddress, openExternal } from "../../../bridge/links";
import { sidePanelOverlay, sidePanelWidth } from "../../../stores/layout";
import { IconCheck, IconLoader, IconWarning } from "../../../theme/icons";
import { TextButton } from "../../../ui/buttons";
import { UsageBar } from "../../../ui/indicators";
import { durationText } from "../../model/blockText";
import { duration } from "../../../machines/model";
import { goalStatusText } from "../../model/actions";
import { isObj, type Json } from "../../model/json";
import type { TimelineEntry } from "../../model/timeline";
import { Markdown } from "../markdown/Markdown";
import { exchangedLabel, goalView, peers as peersOf, samePeers, subagentsShown, type Peer } from "../model/details";
import { compactCount, money } from "../model/format";
import { resetsIn, usageTable, type UsageRecord } from "../model/usage";
import { findChat, peerAgentName } from "../../model/collabLookup";
import { useFleet } from "../../useFleet";
import type { TranscriptTask } from "../../model/facts";
import { useAgentLists, useParentChat, type ParentChat } from "../../useCollabLookup";
import { useNarrow } from "../../../ui/narrow";
import { ChangesSection, type ReviewRequest } from "./Changes";
import { Section } from "../../../ui/Section";
import "./details.css";
import { followDrag } from "../../../ui/edgeDrag";
import { overlayOpen } from "../../../shortcuts/bind";

export type { ReviewRequest } from "./Changes";

// Where the native side forwards ports (never in the Windows shell).
const PortsSection = lazy(() => import("../../../tools/ports/PortsSection"));

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

function useNow(everyMs: number, active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    const t = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(t);
  }, [everyMs, active]);
  return now;
}

// ---------------------------------------------------------------------------------------------

function GoalSection({ goal, canSet, onClear, clearing }: { goal: unknown; canSet: boolean; onClear: (() => void) | null; clearing: boolean }) {
  const g = goalView(goal, goalStatusText);
  if (!g && !canSet) return null;
  return (
    <Section
      title="Goal"
      extra={g && onClear ? <TextButton size={24} disabled={clearing} onClick={onClear}>{clearing ? "Clearing…" : "Clear"}</TextButton> : null}
    >
      {g ? (
        <div className="cx-det-goal">
          <div className="cx-det-status">
            {g.active ? <span className="cx-det-dot" aria-hidden="true" /> : null}
            {`Goal ${g.status}`}
          </div>
          <p className="cx-det-objective">{g.objective}</p>
          <dl className="cx-det-rows">
            <div><dt>Checked</dt><dd>{g.checked}</dd></div>
            <div><dt>Tokens</dt><dd>{g.tokens}</dd></div>
            {g.seconds !== null ? <div><dt>Time</dt><dd>{duration(g.seconds * 1000)}</dd></div> : null}
          </dl>
          {g.lastReason ? <p className="cx-det-note" title="What the agent’s last goal check said">{`Last check: ${g.lastReason}`}</p> : null}
        </div>
      ) : (
        <p className="cx-det-note">
          {"No goal set. Type "}
          <code>/goal &lt;objective&gt;</code>
          {" in the composer and the agent keeps working until it’s met."}
        </p>
      )}
    </Section>
  );
}

// ---------------------------------------------------------------------------------------------

interface ChildChat {
  hostId: string;
  sessionId: string;
  title: string;
  agent: string;
  state: string | null;
}

function AgentsSection({ parent, children, entries, tasks }: {
  parent: ParentChat | null; children: ChildChat[];
  entries: readonly TimelineEntry[]; tasks: readonly TranscriptTask[];
}) {
  const [all, setAll] = useState(false);
  const [openPeer, setOpenPeer] = useState<string | null>(null);
  const [openSub, setOpenSub] = useState<string | null>(null);
  const kept = useRef<Peer[]>([]);
  const rows = useFleet((m) => m.liveRows);
  const agentLists = useAgentLists();
  const fresh = useMemo(() => peersOf(entries), [entries]);
  const peerList = samePeers(kept.current, fresh) ? kept.current : fresh;
  kept.current = peerList;
  const subs = useMemo(() => [...tasks].reverse(), [tasks]);
  const anyRunning = subs.some((s) => s.status === "running");
  const now = useNow(1000, anyRunning);
  const listed = new Set([parent?.sessionId, ...children.map((c) => c.sessionId)].filter(Boolean));
  const others = peerList.filter((p) => !listed.has(p.sessionId));
  const count = (parent ? 1 : 0) + children.length + others.length + subs.length;
  if (count === 0) return null;
  const shownSubs = all ? subs : subs.slice(0, subagentsShown);
  return (
    <Section title={<>Agents <span className="cx-det-dim">{count}</span></>}>
      <ul className="cx-det-agents">
        {parent ? (
          <li>
            <button
              type="button"
              className="cx-det-agent"
              title={parent.tooltip}
              disabled={parent.open === null}
              onClick={() => parent.open && navigate({ kind: "chat", ...parent.open })}
            >
              <span className="cx-det-dim">Parent</span>
              <span className="cx-det-agent-title">{parent.title}</span>
            </button>
          </li>
        ) : null}
        {children.map((c) => (
          <li key={c.sessionId}>
            <button type="button" className="cx-det-agent" onClick={() => navigate({ kind: "chat", hostId: c.hostId, sessionId: c.sessionId })}>
              {c.state === "running" ? <IconLoader size={12} className="cx-spin" aria-label="Running" /> : c.state === "requires_action" ? <span className="cx-det-needs">Needs you</span> : null}
              <span className="cx-det-dim">{c.agent}</span>
              <span className="cx-det-agent-title">{c.title || c.agent}</span>
            </button>
          </li>
        ))}
        {others.map((p) => {
          const label = exchangedLabel(p.count);
          const open = openPeer === p.handle;
          // A chat the page knows opens; another one unfolds its last messages.
          const known = findChat(rows, p.sessionId);
          const agent = peerAgentName(known, p.record.agent_id, agentLists);
          return (
            <li key={p.handle}>
              <button
                type="button"
                className="cx-det-agent"
                aria-expanded={known ? undefined : open}
                title={`${agent} — ${p.record.title}${p.record.machine_name ? ` on ${p.record.machine_name}` : ""} · ${label}`}
                onClick={() => (known ? navigate({ kind: "chat", hostId: known.hostId, sessionId: known.sessionId }) : setOpenPeer(open ? null : p.handle))}
              >
                {known?.state === "running" ? <IconLoader size={12} className="cx-spin" aria-label="Running" /> : known?.state === "requires_action" ? <span className="cx-det-needs">Needs you</span> : null}
                <span className="cx-det-dim">{agent}</span>
                <span className="cx-det-agent-title">{p.record.title || p.handle}</span>
                <span className="cx-det-dim" aria-label={label}>{p.count}</span>
              </button>
              {open && !known ? (
                <ul className="cx-det-peer-msgs">
                  {p.last.map((m, i) => (
                    <li key={i}>
                      <b>{`${m.direction === "in" ? agent : m.human ? "You" : "This chat"}:`}</b> {m.text}
                    </li>
                  ))}
                </ul>
              ) : null}
            </li>
          );
        })}
        {shownSubs.map((s) => {
          const open = openSub === s.key;
          const end = s.endedAtMs ?? (s.status === "running" ? now : null);
          const took = s.startedAtMs !== null && end !== null ? duration(end - s.startedAtMs) : "";
          return (
            <li key={s.key}>
              <button type="button" className="cx-det-agent" aria-expanded={open} onClick={() => setOpenSub(open ? null : s.key)}>
                {s.status === "running" ? (
                  <IconLoader size={12} className="cx-spin" aria-label="Running" />
                ) : s.status === "done" ? (
                  <IconCheck size={12} aria-label="Done" />
                ) : (
                  <IconWarning size={12} aria-label="Failed" className="cx-det-failed" />
                )}
                <span className="cx-det-agent-title">{s.label}</span>
                {s.agentType ? <span className="cx-det-dim">{s.agentType}</span> : null}
                {took ? <span className="cx-det-dim cx-det-count" title={s.status === "running" ? "Working for" : "Worked for"}>{took}</span> : null}
              </button>
              {open ? (
                <div className="cx-det-sub-body">
                  {s.prompt ? <Markdown text={s.prompt} streaming={false} /> : null}
                  {s.output ? <Markdown text={s.output} streaming={false} /> : <p className="cx-det-note">{s.status === "running" ? "Running — no output yet." : "No output."}</p>}
                </div>
              ) : null}
            </li>
          );
        })}
      </ul>
      {subs.length > subagentsShown ? (
        <button type="button" className="cx-det-more" onClick={() => setAll(!all)}>
          {all ? "Show less" : `${subs.length - subagentsShown} more`}
        </button>
      ) : null}
    </Section>
  );
}

// ---------------------------------------------------------------------------------------------

const limitRows = [
  { label: "5-hour limit", pct: "session_used_pct", reset: "session_resets_at_ms" },
  { label: "Weekly limit", pct: "weekly_used_pct", reset: "weekly_resets_at_ms" },
  { label: "Monthly limit", pct: "monthly_used_pct", reset: "monthly_resets_at_ms" },
] as const;

function Cell({ v, kind }: { v: number | null; kind: "tokens" | "cost" }) {
  if (v === null) return <td aria-label="Not reported">—</td>;
  return <td title={kind === "tokens" ? `${v.toLocaleString("en-US")} tokens` : `${v} USD`}>{kind === "tokens" ? compactCount(v) : money(v)}</td>;
}

function UsageSection({ usage, startMs, endMs, ended, issue }: {
  usage: Json | null; startMs: number | null; endMs: number | null; ended: boolean; issue: { key: string; label: string; url: string } | null;
}) {
  const u: Json = usage ?? {};
  const limits = limitRows.filter((l) => num(u[l.pct]) !== null);
  const hasReset = limits.some((l) => num(u[l.reset]) !== null);
  const now = useNow(ended ? 30_000 : 1000, startMs !== null || hasReset);
  const table = usageTable(u as UsageRecord);
  const anyUsage = table.rows.some((r) => r.tokens !== null || r.cost !== null);
  if (startMs === null && !issue && limits.length === 0 && !anyUsage) return null;
  return (
    <Section title="Usage">
      <dl className="cx-det-rows">
        {startMs !== null ? (
          ended ? (
            <div title="From start to last activity"><dt>Lasted</dt><dd>{durationText((endMs ?? now) - startMs)}</dd></div>
          ) : (
            <div title="Since the chat started, idle time included"><dt>Open for</dt><dd>{durationText(now - startMs)}</dd></div>
          )
        ) : null}
        {issue ? (
          <div>
            <dt>Issue</dt>
            <dd>
              <button type="button" className="cx-det-link" title={issue.url} disabled={!isWebAddress(issue.url)} onClick={() => void openExternal(issue.url)}>
                {`${issue.key}${issue.label ? ` · ${issue.label}` : ""}`}
              </button>
            </dd>
          </div>
        ) : null}
        {limits.map((l) => {
          const pct = num(u[l.pct]) ?? 0;
          const reset = num(u[l.reset]);
          return (
            <div key={l.label} title={`Your account's limit, across all its chats${reset !== null ? ` · resets in ${resetsIn(reset, now)}` : ""}`}>
              <dt>{l.label}</dt>
              <dd className="cx-det-limit">
                <UsageBar pct={pct} fluid />
                <span>{`${Math.round(pct)}%`}</span>
              </dd>
            </div>
          );
        })}
      </dl>
      {anyUsage ? (
        <table className="cx-det-table" aria-label="Token and estimated cost breakdown">
          <thead>
            <tr>
              <th>Token type</th>
              <th>Tokens</th>
              {table.showCost ? <th>Est. cost</th> : null}
            </tr>
          </thead>
          <tbody>
            {table.rows.map((r) => (
              <tr key={r.label} data-total={r.label === "Total" ? "" : undefined}>
                <th
                  scope="row"
                  title={r.label === "Uncached input" ? "Input tokens processed without a cache read or a separately reported cache write." : undefined}
                >
                  {r.label}
                </th>
                <Cell v={r.tokens} kind="tokens" />
                {table.showCost ? <Cell v={r.cost} kind="cost" /> : null}
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {table.notes.map((n) => (
        <p key={n} className="cx-det-note">{n}</p>
      ))}
    </Section>
  );
}

// ---------------------------------------------------------------------------------------------

export interface DetailsPanelProps {
  hostId: string;
  sessionId: string;
  workspacePath: string;
  branch: string | null;
  running: boolean;
  ended: boolean;
  editCount: number;
  /** How many working directories the agent's commands ran in. */
  folderCount: number;
  entries: readonly TimelineEntry[];
  /** The chat's sub-agent tasks, oldest first. */
  tasks: readonly TranscriptTask[];
  meta: Json | null;
  usage: Json | null;
  goal: unknown;
  canSetGoal: boolean;
  clearingGoal: boolean;
  onClearGoal: (() => void) | null;
  children: ChildChat[];
  overlay: boolean;
  width: number;
  /** The open-in-editor control, first in the panel. */
  editor?: ReactNode;
  /** The linked issue with its live state label ("" until known). */
  issue: { key: string; label: string; url: string } | null;
  /** The transcript's latest request to review changes. */
  reviewRequest?: ReviewRequest | null;
}

export function DetailsPanel(p: DetailsPanelProps) {
  const root = useRef<HTMLElement | null>(null);
  // As an overlay: Escape and a press outside close it (not while a diff is open, not on its toggle).
  useEffect(() => {
    if (!p.overlay) return;
    // A diff, or a menu or dialog opened from the panel (drawn outside it), keeps it open.
    const diffOpen = () => document.querySelector("[data-diff-dialog]") !== null || overlayOpen();
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || diffOpen()) return;
      sidePanelOverlay.close();
    };
    const down = (e: PointerEvent) => {
      const t = e.target as Element | null;
      if (diffOpen() || !t || root.current?.contains(t) || t.closest("[data-side-panel-toggle]")) return;
      sidePanelOverlay.close();
    };
    window.addEventListener("keydown", key);
    document.addEventListener("pointerdown", down, true);
    return () => {
      window.removeEventListener("keydown", key);
      document.removeEventListener("pointerdown", down, true);
    };
  }, [p.overlay]);

  const resize = (e: ReactPointerEvent<HTMLDivElement>) => {
    const startW = p.width;
    followDrag(e, (dx) => sidePanelWidth.set(startW - dx), () => sidePanelWidth.save());
  };

  const meta = p.meta ?? {};
  const parent = useParentChat(isObj(meta.parent) ? meta.parent : null, p.hostId);
  const startMs = num(meta.created_at_ms);
  const endMs = num(meta.last_activity_ms);
  const narrow = useNarrow() && p.overlay;
  return (
    <aside
      ref={root}
      className="cx-det"
      aria-label="Chat details"
      data-overlay={p.overlay ? "" : undefined}
      style={{ width: p.overlay ? `min(${p.width}px, calc(100vw - 56px))` : p.width }}
    >
      {p.overlay ? null : <div className="cx-det-resize" role="separator" aria-label="Resize side panel" aria-orientation="vertical" onPointerDown={resize} />}
      {narrow ? (
        <div className="cx-det-top">
          <b>Chat details</b>
          <TextButton size={24} onClick={() => sidePanelOverlay.close()}>Done</TextButton>
        </div>
      ) : null}
      <div className="cx-det-scroll">
        {p.editor ? <div className="cx-det-editor">{p.editor}</div> : null}
        <GoalSection goal={p.goal} canSet={p.canSetGoal} onClear={p.onClearGoal} clearing={p.clearingGoal} />
        <ChangesSection hostId={p.hostId} sessionId={p.sessionId} workspace={p.workspacePath} branch={p.branch} running={p.running} editCount={p.editCount} folderCount={p.folderCount} reviewRequest={p.reviewRequest ?? null} />
        <AgentsSection parent={parent} children={p.children} entries={p.entries} tasks={p.tasks} />
        <UsageSection usage={p.usage} startMs={startMs} endMs={endMs} ended={p.ended} issue={p.issue} />
        {platform().windowsShell ? null : (
          <Suspense fallback={null}>
            <PortsSection hostId={p.hostId} sessionId={p.sessionId} />
          </Suspense>
        )}
      </div>
    </aside>
  );
}
