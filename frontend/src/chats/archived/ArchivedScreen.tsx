// The Archived screen: per machine the archived projects with their chats and the chats
// archived by themselves, each with "Restore"; opening a chat restores it first.
import { useQueries, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { useStore } from "zustand";
import { families } from "../../gateway/queries";
import { retainHiddenSessions } from "../../gateway/sessions";
import { relativeTime, lastSeenLine } from "../../machines/model";
import { registryStore } from "../../machines";
import { platform } from "../../bridge/platform";
import { handlerLabel } from "../../shortcuts/model/table";
import { hostConnectionStore } from "../../stores/hostConnection";
import { healthLabels, healthOf } from "../../stores/model/hostConnection";
import { markOf } from "../../stores/model/marks";
import { IconDots, IconFolder } from "../../theme/icons";
import { AgentIcon } from "../../ui/AgentIcon";
import { TextButton } from "../../ui/buttons";
import { HealthDot, MarkDot } from "../../ui/indicators";
import { agentIcons } from "../model/collabLookup";
import { archivedSections, chatCount, restoredProjectNotice, rowProjectName, type ArchivedProject } from "../model/archived";
import { chatTitle, type ChatRow } from "../model/fleet";
import { hostLabel } from "../../machines/model";
import { notices } from "../notices";
import { useFleet } from "../useFleet";
import { useChatFlows } from "../useChatActions";
import "./archived.css";

const workspacePollMs = 15_000;

function useNow(everyMs: number | null): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (everyMs === null) return;
    const t = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(t);
  }, [everyMs]);
  return now;
}

function MachineHead({ hostId, label }: { hostId: string; label: string }) {
  const rec = useStore(hostConnectionStore, (s) => s.conn[hostId]);
  const lastSeen = useStore(hostConnectionStore, (s) => s.lastSeen[hostId]);
  const health = healthOf(rec);
  const now = useNow(health === "offline" ? 60_000 : null);
  const detail = lastSeenLine(health, lastSeen, now);
  return (
    <h2 className="cx-ar-machine">
      <HealthDot health={health} />
      <span>{label}</span>
      {health !== "up" ? <span className="cx-ar-health" title={detail ?? undefined}>{healthLabels[health]}</span> : null}
    </h2>
  );
}

function AgentBadge({ row }: { row: ChatRow }) {
  const name = typeof row.agent_info?.display_name === "string" && row.agent_info.display_name !== "" ? row.agent_info.display_name : "Agent";
  const icons = agentIcons(row, undefined, []);
  return (
    <span className="cx-ar-agent" role="img" aria-label={name} title={name}>
      <AgentIcon name={name} light={icons.light} dark={icons.dark} size={20} />
    </span>
  );
}

function ChatLine({ row, now, inProject }: { row: ChatRow; now: number; inProject: boolean }) {
  const flows = useChatFlows();
  const labels = useFleet((m) => m.projectLabels);
  const title = chatTitle(row.title);
  return (
    <li className={inProject ? "cx-ar-line cx-ar-indent" : "cx-ar-line"}>
      <AgentBadge row={row} />
      <button type="button" className="cx-ar-title" title="Open (and restore)" onClick={() => flows.openArchivedConversation(row.hostId, row.sessionId)}>
        {title}
      </button>
      {markOf(row) ? <MarkDot mark={markOf(row)} labelled /> : null}
      {inProject ? null : <span className="cx-ar-project" title={row.workspacePath}>{rowProjectName(row, labels)}</span>}
      <span className="cx-ar-time">{relativeTime(row.lastActivityMs, now)}</span>
      <TextButton size={28} onClick={() => {
        void flows.restoreConversation(row.hostId, row.sessionId).then((ok) => {
          if (ok) notices.toast(`Restored “${title}”`);
        });
      }}>Restore</TextButton>
    </li>
  );
}

function ProjectLines({ hostId, p, now }: { hostId: string; p: ArchivedProject; now: number }) {
  const flows = useChatFlows();
  return (
    <>
      <li className="cx-ar-line">
        <IconFolder size={16} aria-hidden />
        <span className="cx-ar-name" title={p.path}>{p.name}</span>
        <span className="cx-ar-count">{chatCount(p.chats.length)}</span>
        <span className="cx-ar-time">{p.atMs > 0 ? relativeTime(p.atMs, now) : ""}</span>
        <TextButton size={28} onClick={() => {
          void flows.restoreProject(hostId, p.path).then((ok) => {
            if (ok) notices.toast(restoredProjectNotice(p.name, p.chats.length));
          });
        }}>Restore</TextButton>
      </li>
      {p.chats.map((r) => <ChatLine key={r.sessionId} row={r} now={now} inProject />)}
    </>
  );
}

export function ArchivedScreen({ isMac }: { isMac: boolean }) {
  const hint = handlerLabel("archiveConversation", isMac, platform().phone);
  const client = useQueryClient();
  const [listed, setListed] = useState(false);
  useEffect(() => {
    let release: (() => Promise<void>) | null = null;
    let gone = false;
    void retainHiddenSessions(client).then((r) => {
      if (gone) void r();
      else {
        release = r;
        setListed(true);
      }
    });
    return () => {
      gone = true;
      if (release) void release();
    };
  }, [client]);
  const hosts = useStore(registryStore, (s) => s.hosts);
  const connected = useStore(hostConnectionStore, (s) => s.conn);
  const up = hosts.filter((h) => connected[h.id]?.connected === true).map((h) => h.id);
  const workspaces = useQueries({
    queries: up.map((h) => ({ ...families.workspaces(h), refetchInterval: workspacePollMs })),
  });
  const rows = useFleet((m) => m.archivedRows);
  const labels = useFleet((m) => m.projectLabels);
  const now = useNow(60_000);
  const byHost = useMemo(() => {
    const m = new Map<string, unknown>();
    up.forEach((h, i) => m.set(h, workspaces[i]?.data));
    return m;
  }, [up, workspaces]);
  const sections = archivedSections(hosts.map((h) => h.id), rows, byHost, labels);
  const loading = !listed || workspaces.some((q) => q.isLoading);
  if (sections.length === 0) {
    if (loading) return <div className="cx-ar-column" aria-busy="true" />;
    return (
      <div className="cx-ar-column">
        <div className="cx-ar-empty">
          <p className="cx-ar-empty-title">Nothing archived</p>
          <p>
            {hint !== "" ? <>Archive a chat with <kbd>{hint}</kbd> or from its </> : <>Archive a chat from its </>}
            <IconDots size={14} aria-label="more" /> menu.
          </p>
          <p>It moves here and can be restored any time.</p>
        </div>
      </div>
    );
  }
  return (
    <div className="cx-ar-column">
      <div className="cx-ar">
        {sections.map((s) => {
          const host = hosts.find((h) => h.id === s.hostId);
          const both = s.projects.length > 0 && s.chats.length > 0;
          return (
            <section key={s.hostId} className="cx-ar-section" aria-label={hostLabel(s.hostId, host?.label ?? s.hostId)}>
              <MachineHead hostId={s.hostId} label={hostLabel(s.hostId, host?.label ?? s.hostId)} />
              {s.projects.length > 0 ? (
                <>
                  {both ? <h3 className="cx-ar-h3">Projects</h3> : null}
                  <ul className="cx-ar-list">{s.projects.map((p) => <ProjectLines key={p.path} hostId={s.hostId} p={p} now={now} />)}</ul>
                </>
              ) : null}
              {s.chats.length > 0 ? (
                <>
                  {both ? <h3 className="cx-ar-h3">Chats</h3> : null}
                  <ul className="cx-ar-list">{s.chats.map((r) => <ChatLine key={r.sessionId} row={r} now={now} inProject={false} />)}</ul>
                </>
              ) : null}
            </section>
          );
        })}
      </div>
    </div>
  );
}
