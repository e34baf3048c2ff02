// The agents of one machine with their readiness, and install and sign-in actions run as
// jobs on the machine.
import { useEffect } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { refreshAgentRuntime } from "../gateway/queries";
import { TextButton } from "../ui/buttons";
import { Dot } from "../ui/indicators";
import { useJobs } from "./hooks";
import { jobActions, onJobsFinished, type JobRecord } from "./jobs";
import { readiness, type RuntimeRow } from "./model/readiness";

const dotColour = { green: "var(--cx-green)", orange: "var(--cx-orange)", muted: "var(--cx-muted)" } as const;

function jobLine(r: JobRecord | undefined, verb: string): string | null {
  if (!r) return null;
  if (r.phase === "failed") return r.message ?? `${verb} failed`;
  if (r.phase === "done") return "Done";
  const command = typeof r.job?.command === "string" ? r.job.command : null;
  const output = typeof r.job?.output === "string" ? r.job.output.trim().split("\n").pop() : null;
  return output || command || `${verb}…`;
}

export function AgentRows({ host, rows, error, onRefresh, compact, credentials }: {
  host: string;
  rows: RuntimeRow[] | undefined;
  error: string | null;
  onRefresh?: () => void;
  compact?: boolean;
  credentials?: boolean;
}) {
  const client = useQueryClient();
  const jobs = useJobs(host);
  useEffect(() => {
    void jobActions.adopt(host);
    return onJobsFinished((h) => {
      if (h === host) void refreshAgentRuntime(client, host);
    });
  }, [client, host]);

  if (!rows) {
    return error ? (
      <p className="cx-m-error" role="alert">
        Couldn't check the agents: {error}{" "}
        {onRefresh ? <TextButton size={24} onClick={onRefresh}>Retry</TextButton> : null}
      </p>
    ) : (
      <p className="cx-m-dim">Checking agents…</p>
    );
  }
  return (
    <ul className="cx-m-agents" aria-label={credentials ? "Agents to sign in" : "Agents"}>
      {rows.map((r) => {
        const rd = readiness(r.vantrel, rows);
        const install = jobs?.[`install:${r.vantrel}`];
        const login = jobs?.[`login:${r.vantrel}`];
        const busy = (j: JobRecord | undefined) => j?.phase === "starting" || j?.phase === "running";
        const line = jobLine(install, "Installing") ?? jobLine(login, "Signing in");
        return (
          <li key={r.vantrel} className="cx-m-agent">
            <Dot color={dotColour[rd.dot]} />
            <span className="cx-m-agent-name">{r.label}</span>
            {r.version && !compact ? <span className="cx-m-dim cx-m-mono">{r.version}</span> : null}
            <span className="cx-m-agent-state" data-tone={rd.tone}>{rd.word ?? ""}</span>
            {line ? <span className="cx-m-dim cx-m-agent-job">{line}</span> : null}
            <span className="cx-m-agent-actions">
              {rd.kind === "missing" && !compact ? (
                <TextButton size={26} disabled={busy(install)} onClick={() => void jobActions.install(host, r.vantrel)}>
                  {busy(install) ? "Installing…" : "Install"}
                </TextButton>
              ) : null}
              {(rd.kind === "signin" || (credentials && rd.kind === "unverified")) && !compact ? (
                <TextButton size={26} disabled={busy(login)} onClick={() => void jobActions.signIn(host, r.vantrel)}>
                  {busy(login) ? "Signing in…" : "Sign in"}
                </TextButton>
              ) : null}
            </span>
          </li>
        );
      })}
    </ul>
  );
}
