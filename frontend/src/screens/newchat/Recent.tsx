// "Start again from": the most recent projects across the usable machines, each with the agent
// of its latest chat (changeable here), that agent's install when it is missing, and "Launch".
import { IconChevronDown } from "../../theme/icons";
import { TextButton } from "../../ui/buttons";
import { useJobs } from "../../machines";
import { jobActions } from "../../machines";
import { readiness, type RuntimeRow } from "../../machines/model";
import { Spinner } from "../../ui/kit";
import type { Machine } from "../../chats";
import type { Project } from "../model/newChat";
import { FittedPath } from "../../ui/FittedPath";
import { Dropdown, DropdownItem } from "./Dropdown";

interface RecentProject extends Project {
  hostId: string;
  agentId: string | null;
}

export function RecentRow({ project, machine, agents, rows, showMachine, override, onAgent, onLaunch }: {
  project: RecentProject;
  machine: Machine | undefined;
  /** The machine's agents and runtimes, as far as they are known. */
  agents: ReadonlyArray<{ id: string; display_name: string }>;
  rows: RuntimeRow[] | undefined;
  showMachine: boolean;
  override: string | null;
  onAgent: (id: string) => void;
  onLaunch: (agent: string | null) => void;
}) {
  const host = project.hostId;
  const jobs = useJobs(host);
  const agent = override ?? project.agentId;
  const entry = agents.find((a) => a.id === agent);
  const name = entry ? entry.display_name || entry.id : (agent ?? "Choose an agent");
  const job = agent ? jobs?.[`install:${agent}`] : undefined;
  const installing = job?.phase === "starting" || job?.phase === "running";
  const missing = agent !== null && rows !== undefined && readiness(agent, rows).kind === "missing" && job?.phase !== "done";
  return (
    <div className="cx-list-row">
      <div className="cx-list-main">
        <div className="cx-list-title">{project.label}</div>
        <FittedPath path={project.path} suffix={showMachine && machine ? ` · ${machine.name}` : ""} className="cx-list-sub cx-mono" />
      </div>
      <div className="cx-recent-agent">
        <Dropdown
          label={`Agents for ${project.label}`}
          trigger={(open, toggle) => (
            <button
              type="button"
              className="cx-nc-picker cx-nc-picker-quiet"
              aria-label={`Agent for ${project.label}`}
              aria-haspopup="menu"
              aria-expanded={open}
              title="Agent of your latest chat here — click to change"
              onClick={toggle}
            >
              <span className="cx-nc-picker-text">{name}</span>
              <IconChevronDown size={12} />
            </button>
          )}
        >
          {(close) =>
            agents.map((a) => (
              <DropdownItem
                key={a.id}
                onSelect={() => {
                  onAgent(a.id);
                  close();
                }}
              >
                <span>{a.display_name || a.id}</span>
                {a.id === agent ? <span aria-label="current">✓</span> : null}
              </DropdownItem>
            ))
          }
        </Dropdown>
      </div>
      {missing && !installing && job?.phase !== "failed" ? <span className="cx-note">· not installed</span> : null}
      {installing ? (
        <span className="cx-note" role="status">
          <Spinner /> {job.phase === "starting" ? "Starting…" : "Installing…"}
        </span>
      ) : missing && agent && job?.phase === "failed" ? (
        <TextButton size={24} title={job.message ?? "install failed"} onClick={() => void jobActions.install(host, agent)}>
          Install failed · Retry
        </TextButton>
      ) : missing && agent ? (
        <TextButton size={24} onClick={() => void jobActions.install(host, agent)}>
          Install
        </TextButton>
      ) : (
        <TextButton size={24} onClick={() => onLaunch(agent)}>
          Launch
        </TextButton>
      )}
    </div>
  );
}
