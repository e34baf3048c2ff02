// Sign-in to an agent (its paste and login methods) and the line a failed install, uninstall
// or sign-in job leaves: shared by the Agents tab and the set-up wizard, which loads them
// without the rest of the tab.
import { useEffect, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { agentApi } from "../../gateway/api/agents";
import { authSetStatus } from "../../gateway/api/screens";
import { errorText } from "../../gateway/model/errors";
import { refreshAgentRuntime } from "../../gateway/queries";
import { useJobs } from "../../machines";
import { jobActions, jobRecord, type JobRecord } from "../../machines";
import type { RuntimeRow } from "../../machines/model";
import { TextButton } from "../../ui/buttons";
import { landFocus } from "../../ui/focusLanding";
import { ErrorLine, Spinner } from "../../ui/kit";

export function jobText(r: JobRecord | undefined, running: string): string | null {
  if (!r) return null;
  if (r.phase === "starting") return "Starting…";
  if (r.phase === "running") return running;
  if (r.phase === "done") return running === "Installing…" ? "Installed" : "Uninstalled";
  return null;
}

export function JobFailure({ record, noun, onRetry, onDismiss }: { record: JobRecord; noun: string; onRetry: () => void; onDismiss?: () => void }) {
  const command = typeof record.job?.command === "string" ? record.job.command : null;
  const log = typeof record.job?.log_tail === "string" ? record.job.log_tail : typeof record.job?.output === "string" ? record.job.output : null;
  return (
    <div className="cx-accounts" role="alert">
      <div className="cx-error-line">
        {record.message ?? `${noun} failed`}
        {command ? <span className="cx-mono cx-note"> ({command})</span> : null}
      </div>
      {log ? (
        <details>
          <summary>{noun} log</summary>
          <pre className="cx-mono cx-note" style={{ whiteSpace: "pre-wrap" }}>{log}</pre>
        </details>
      ) : null}
      <div className="cx-form-line">
        <TextButton size={24} onClick={onRetry}>Retry {noun}</TextButton>
        {onDismiss ? <TextButton size={24} onClick={onDismiss}>Dismiss</TextButton> : null}
      </div>
    </div>
  );
}

export interface AuthMethod {
  id: string;
  kind: string;
  label: string;
  hint: string;
  command: string;
  secret_label: string;
}

export function methodsOf(row: RuntimeRow): AuthMethod[] {
  return (row.auth_methods ?? []).map((m) => ({
    id: m.id, kind: m.kind ?? "", label: m.label ?? m.id, hint: m.hint ?? "", command: m.command ?? "", secret_label: m.secret_label ?? "",
  }));
}

function PasteMethod({ host, row, method }: { host: string; row: RuntimeRow; method: AuthMethod }) {
  const client = useQueryClient();
  const [secret, setSecret] = useState("");
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState("");
  const [error, setError] = useState("");
  const field = useRef<HTMLInputElement | null>(null);
  const save = async () => {
    setBusy(true);
    setError("");
    setDone("");
    try {
      const status = authSetStatus(await agentApi.setSecret(host, { vantrel: row.vantrel, method: method.id, secret }));
      setSecret("");
      setDone(status.detail || "Saved");
      await refreshAgentRuntime(client, host);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="cx-account-form">
      {method.hint ? <div className="cx-note">{method.hint}</div> : null}
      <label className="cx-field">
        <span className="cx-field-label">{method.label}</span>
        <input
          ref={field}
          className="cx-input"
          type="password"
          autoComplete="off"
          spellCheck={false}
          placeholder={method.secret_label || method.label}
          value={secret}
          onChange={(e) => setSecret(e.target.value)}
        />
      </label>
      <div className="cx-form-line">
        <TextButton size={26} variant="primary" disabled={busy || secret === ""} onClick={() =>
            // The button locks while saving and stays so with the field emptied: the field takes
            // the focus, else (the sign-in gone with the agent signed in) the row's options.
            landFocus(() => [field.current, document.querySelector<HTMLElement>(`[aria-label="${CSS.escape(`${row.label} options`)}"]`)], save())
          }>
          {busy ? "Saving…" : "Save to machine"}
        </TextButton>
        {done ? <span className="cx-note">✓ {done}</span> : null}
      </div>
      {error ? <ErrorLine>{error}</ErrorLine> : null}
    </div>
  );
}

function LoginMethod({ host, row, method, autostart }: { host: string; row: RuntimeRow; method: AuthMethod; autostart: boolean }) {
  const job = useJobs(host)?.[`login:${row.vantrel}`];
  useEffect(() => {
    const now = jobRecord(host, "login", row.vantrel);
    const active = now?.phase === "starting" || now?.phase === "running";
    if (autostart && !active) void jobActions.signIn(host, row.vantrel);
    else void jobActions.adopt(host);
  }, [autostart, host, row.vantrel]);
  const running = job?.phase === "starting" || job?.phase === "running";
  const log = typeof job?.job?.log_tail === "string" ? job.job.log_tail : typeof job?.job?.output === "string" ? job.job.output : "";
  const command = typeof job?.job?.command === "string" ? job.job.command : method.command;
  if (job?.phase === "failed") {
    return <JobFailure record={job} noun="sign-in" onRetry={() => void jobActions.signIn(host, row.vantrel)} />;
  }
  return (
    <div className="cx-account-form">
      <div className="cx-form-line">
        <span>{method.label}</span>
        {running ? (
          <span className="cx-note">
            <Spinner /> {job.phase === "starting" ? "Starting…" : "Waiting for sign-in…"}
          </span>
        ) : (
          <TextButton size={24} onClick={() => void jobActions.signIn(host, row.vantrel)}>Sign in</TextButton>
        )}
      </div>
      {command ? <div className="cx-mono cx-note">{command}</div> : null}
      {running && log ? <pre className="cx-mono cx-note" style={{ whiteSpace: "pre-wrap" }}>{log}</pre> : null}
      {running ? (
        <div className="cx-note">The output above is live — open the URL it prints (and enter the one-time code) on any device with a browser.</div>
      ) : null}
    </div>
  );
}

/** One agent's sign-in methods; with `autostart`, login methods come first and the first one starts at once. */
export function SignInPanel({ host, row, onRecheck, autostart = false }: { host: string; row: RuntimeRow; onRecheck: () => void; autostart?: boolean }) {
  const listed = methodsOf(row);
  const methods = autostart ? listed.sort((a, b) => (a.kind === "login" ? 0 : 1) - (b.kind === "login" ? 0 : 1)) : listed;
  return (
    <div className="cx-accounts" aria-label={`Sign in to ${row.label}`} role="group">
      {row.detail ? <div className="cx-note">{row.detail}</div> : null}
      {methods.length === 0 ? <div className="cx-note">No sign-in methods are available from this gateway.</div> : null}
      {methods.map((m, i) =>
        m.kind === "paste" ? (
          <PasteMethod key={m.id} host={host} row={row} method={m} />
        ) : (
          <LoginMethod key={m.id} host={host} row={row} method={m} autostart={autostart && i === 0} />
        ),
      )}
      <div>
        <TextButton size={24} onClick={onRecheck}>Re-check</TextButton>
      </div>
    </div>
  );
}
