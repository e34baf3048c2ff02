// The agents of one machine in the setup wizard: installed agents with their sign-in, the
// agents available to install, and the credential rows of the agents not signed in yet.
import { useEffect, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { refreshAgentRuntime } from "../../gateway/queries";
import { JobFailure, SignInPanel, jobText } from "../agents/SignIn";
import { TextButton } from "../../ui/buttons";
import { Dot } from "../../ui/indicators";
import { useJobs } from "../../machines";
import { jobActions, onJobsFinished, type JobRecord } from "../../machines";
import { installedAndAvailable, type RuntimeRow } from "../../machines/model";

const badges = {
  yes: { text: "signed in", colour: "var(--cx-green)" },
  no: { text: "needs sign-in", colour: "var(--cx-orange)" },
  unknown: { text: "sign-in unknown", colour: "var(--cx-muted)" },
} as const;
const badgeOf = (auth: string | undefined) => (auth === "yes" ? badges.yes : auth === "no" ? badges.no : badges.unknown);

const active = (j: JobRecord | undefined) => j?.phase === "starting" || j?.phase === "running";
const commandOf = (j: JobRecord | undefined) => (typeof j?.job?.command === "string" ? j.job.command : null);

function AuthBadge({ auth }: { auth: string | undefined }) {
  const b = badgeOf(auth);
  return (
    <span className="cx-m-badge">
      <Dot color={b.colour} />
      {b.text}
    </span>
  );
}

function Spinner() {
  return <span className="cx-w-spinner cx-spin" aria-hidden />;
}

/** Keeps the machine's jobs followed and its status fresh when they end. */
function useFollowJobs(host: string) {
  const client = useQueryClient();
  useEffect(() => {
    void jobActions.adopt(host);
    return onJobsFinished((h) => {
      if (h === host) void refreshAgentRuntime(client, host);
    });
  }, [client, host]);
}

function InstalledRow({ host, row, onRecheck }: { host: string; row: RuntimeRow; onRecheck: () => void }) {
  const jobs = useJobs(host);
  const [open, setOpen] = useState(false);
  const uninstall = jobs?.[`uninstall:${row.vantrel}`];
  const signedIn = row.auth === "yes";
  return (
    <li className="cx-m-agent-block">
      <div className="cx-m-agent">
        <span className="cx-m-agent-mark" aria-hidden>✓</span>
        <span className="cx-m-agent-name">{row.label}</span>
        {row.version ? <span className="cx-m-dim cx-m-mono">{row.version}</span> : null}
        <span className="cx-m-agent-actions">
          {active(uninstall) ? (
            <span className="cx-m-dim">
              <Spinner /> Uninstalling…
            </span>
          ) : (
            <>
              <AuthBadge auth={row.auth} />
              {!signedIn ? (
                <TextButton size={26} aria-expanded={open} onClick={() => setOpen((o) => !o)}>
                  {open ? "Hide" : "Sign in"}
                </TextButton>
              ) : null}
            </>
          )}
        </span>
      </div>
      {open && !signedIn ? <SignInPanel host={host} row={row} onRecheck={onRecheck} autostart /> : null}
    </li>
  );
}

function AvailableRow({ host, row, onRecheck, rechecking }: { host: string; row: RuntimeRow; onRecheck: () => void; rechecking: boolean }) {
  const job = useJobs(host)?.[`install:${row.vantrel}`];
  const running = active(job);
  const command = commandOf(job);
  return (
    <li className="cx-m-agent-block">
      <div className="cx-m-agent">
        <span className="cx-m-agent-mark" aria-hidden>
          {running ? <Spinner /> : null}
        </span>
        <span className="cx-m-agent-name">{row.label}</span>
        {!row.undetermined && !running ? <span className="cx-m-dim">not installed</span> : null}
        <span className="cx-m-agent-actions">
          {running ? (
            <span className="cx-m-dim">{jobText(job, "Installing…")}</span>
          ) : job?.phase === "done" ? (
            <span className="cx-m-dim">✓ Installed</span>
          ) : row.undetermined ? (
            <TextButton size={26} title={row.detail} disabled={rechecking} onClick={onRecheck}>
              Couldn't detect — Re-check
            </TextButton>
          ) : (
            <TextButton size={26} onClick={() => void jobActions.install(host, row.vantrel)}>
              Install
            </TextButton>
          )}
        </span>
      </div>
      {running && command ? <p className="cx-m-dim cx-m-mono cx-m-agent-job">{command}</p> : null}
      {job?.phase === "failed" ? (
        <JobFailure record={job} noun="install" onRetry={() => void jobActions.install(host, row.vantrel)} onDismiss={() => jobActions.clear(host, "install", row.vantrel)} />
      ) : null}
    </li>
  );
}

/** The agents list card of the wizard's agents step. */
export function AgentList({ host, machine, rows, error, onRefresh, fetching }: {
  host: string;
  machine: string;
  rows: RuntimeRow[] | undefined;
  error: string | null;
  onRefresh: () => void;
  fetching: boolean;
}) {
  useFollowJobs(host);
  const jobs = useJobs(host);
  if (!rows) {
    return error ? (
      <p className="cx-m-error" role="alert">
        {error} <TextButton size={24} onClick={onRefresh}>Retry</TextButton>
      </p>
    ) : (
      <p className="cx-m-dim">
        <Spinner /> Checking vantrels…
      </p>
    );
  }
  const { installed, installing: pinned, folded } = installedAndAvailable(rows, (kind, r) => jobs?.[`${kind}:${r.vantrel}`] !== undefined);
  return (
    <div className="cx-m-agentlist">
      {installed.length === 0 ? (
        <p className="cx-m-dim">No agent is installed on {machine} yet — install one below to run a session.</p>
      ) : (
        <ul className="cx-m-agents" aria-label="Installed agents">
          {installed.map((r) => (
            <InstalledRow key={r.vantrel} host={host} row={r} onRecheck={onRefresh} />
          ))}
        </ul>
      )}
      {pinned.length > 0 ? (
        <ul className="cx-m-agents" aria-label="Installing">
          {pinned.map((r) => (
            <AvailableRow key={r.vantrel} host={host} row={r} onRecheck={onRefresh} rechecking={fetching} />
          ))}
        </ul>
      ) : null}
      {folded.length > 0 ? (
        <details className="cx-m-available" open={installed.length === 0}>
          <summary>
            Available to install <span className="cx-m-dim">{folded.length}</span>
          </summary>
          <ul className="cx-m-agents" aria-label="Available to install">
            {folded.map((r) => (
              <AvailableRow key={r.vantrel} host={host} row={r} onRecheck={onRefresh} rechecking={fetching} />
            ))}
          </ul>
        </details>
      ) : null}
      <TextButton size={26} disabled={fetching} onClick={onRefresh}>
        {fetching ? "Re-checking…" : "Re-check"}
      </TextButton>
    </div>
  );
}

/** The credentials step: signed-in agents with their badge, a sign-in panel for each other one. */
export function CredentialRows({ host, rows, onRecheck }: { host: string; rows: RuntimeRow[]; onRecheck: () => void }) {
  useFollowJobs(host);
  const signedIn = rows.filter((r) => r.auth === "yes");
  const others = rows.filter((r) => r.auth !== "yes");
  return (
    <>
      {signedIn.length > 0 ? (
        <ul className="cx-m-agents" aria-label="Signed-in agents">
          {signedIn.map((r) => (
            <li key={r.vantrel} className="cx-m-agent">
              <span className="cx-m-agent-name">{r.label}</span>
              {r.version ? <span className="cx-m-dim cx-m-mono">{r.version}</span> : null}
              <span className="cx-m-agent-actions">
                <AuthBadge auth={r.auth} />
              </span>
            </li>
          ))}
        </ul>
      ) : null}
      {others.length > 0 ? (
        <ul className="cx-m-agents" aria-label="Agents to sign in">
          {others.map((r) => (
            <li key={r.vantrel} className="cx-m-agent-block">
              <div className="cx-m-agent">
                <span className="cx-m-agent-name">{r.label}</span>
                <span className="cx-m-agent-actions">
                  <AuthBadge auth={r.auth} />
                </span>
              </div>
              <SignInPanel host={host} row={r} onRecheck={onRecheck} />
            </li>
          ))}
        </ul>
      ) : null}
    </>
  );
}
