// The card of a chat another chat's agent dispatched: agent, title, state, worked time and,
// once idle, its last message; a click opens the child chat when the page can reach it.
import { useEffect, useState } from "react";
import { duration } from "../../machines/model";
import { navigate } from "../../navigation/store";
import { AgentIcon } from "../../ui/AgentIcon";
import { childCard } from "../model/childCard";
import { agentIcons, findChat } from "../model/collabLookup";
import type { ChildReport } from "../model/facts";
import type { TimelineEntry } from "../model/timeline";
import { readDispatch } from "../model/collab";
import { useAgentLists } from "../useCollabLookup";
import { useFleet } from "../useFleet";
import "./collab.css";

/** The clock, ticking each whole second after `fromMs` while `live`. */
function useSecondsFrom(fromMs: number | null, live: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!live || fromMs === null) return;
    let timer: ReturnType<typeof setTimeout>;
    const tick = () => {
      const t = Date.now();
      setNow(t);
      timer = setTimeout(tick, 1000 - (((t - fromMs) % 1000) + 1000) % 1000);
    };
    tick();
    return () => clearTimeout(timer);
  }, [fromMs, live]);
  return now;
}

export function ChildCard({ entry, hostId, reports }: {
  entry: TimelineEntry & { kind: "item" };
  hostId: string;
  /** What the chats the parent messages last reported, by chat id. */
  reports: ReadonlyMap<string, ChildReport>;
}) {
  const lists = useAgentLists();
  const sessionId = readDispatch(entry.payload).sessionId;
  const child = useFleet((m) => (sessionId === undefined ? undefined : findChat(m.liveRows, sessionId)));
  const v = childCard({
    payload: entry.payload, callRunning: entry.streaming, callStartedAtMs: entry.startedAtMs, callEndedAtMs: entry.endedAtMs,
    parentHostId: hostId, child, report: sessionId === undefined ? undefined : reports.get(sessionId), agents: lists,
  });
  const icons = agentIcons(child, readDispatch(entry.payload).agentId, lists);
  const now = useSecondsFrom(v.time?.fromMs ?? null, v.time !== null && v.time.toMs === null);
  const time = v.time ? duration((v.time.toMs ?? now) - v.time.fromMs) : null;
  const body = (
    <>
      <span className="cx-child-head">
        <AgentIcon name={v.agentName} light={icons.light} dark={icons.dark} size={16} />
        <span className="cx-child-title">{v.title}</span>
        {v.machine ? <span className="cx-child-dim">{`· ${v.machine}`}</span> : null}
        <span className={v.status === "starting" || v.status === "working" ? "cx-child-state cx-shimmer" : "cx-child-state"} data-state={v.status}>
          {v.words}
        </span>
        {time ? <span className="cx-child-dim cx-child-time">{time}</span> : null}
      </span>
      {v.lastMessage ? <span className="cx-child-last">{v.lastMessage}</span> : null}
    </>
  );
  const opens = v.opens;
  if (!opens) {
    return <div className="cx-child-card" role="group" aria-label={v.accessibleName}>{body}</div>;
  }
  return (
    <button type="button" className="cx-child-card" aria-label={v.accessibleName} onClick={() => navigate({ kind: "chat", ...opens })}>
      {body}
    </button>
  );
}
