// The full-window setup wizard: choose a machine, connect to its gateway, install agents and
// give them credentials; several machines in one run.
import { useEffect, useReducer, useRef, useState } from "react";
import * as Dialog from "@radix-ui/react-dialog";
import { platform } from "../../bridge/platform";
import { systemApi } from "../../gateway/api/system";
import { errorText, isNotConnected, needsInteractive } from "../../gateway/model/errors";
import { helloSchema } from "../../gateway/model/machinesContract";
import { TextButton } from "../../ui/buttons";
import { useFocusBackOnClose } from "../../ui/focusReturn";
import { Dot, HealthDot } from "../../ui/indicators";
import { AgentList, CredentialRows } from "./AgentRows";
import { SkillsSummary } from "./SkillsSummary";
import { appVersion } from "../../machines";
import { useHealth, useHosts, usePaired, useRuntimeRows } from "../../machines";
import { PairingForm } from "../../machines";
import { sshInstallAvailable } from "../../machines/model";
import { SshInstallForm } from "../../machines";
import { handOverPendingPairings, pairedMachines } from "../../machines";
import { connectSandbox, dialRelay } from "../../machines";
import { counts, kindOf, signInCountText, stateWords, summaryText, type RuntimeRow } from "../../machines/model";
import { andList, displayLabel, labelOfHost } from "../../machines/model";
import {
  credentialsStepState, derive, finishTarget, footerStatus, initialWizard, primaryEnabled, primaryLabel, wizardReducer,
  type Derived, type StepState, type WizardState,
} from "../../machines/model";
import "../../machines/machines.css";


async function greet(host: string): Promise<string | null> {
  const version = platform().inShell ? await appVersion() : null;
  const params: { protocol: number; client_version?: string } = { protocol: 1 };
  if (version) params.client_version = version;
  const r = helloSchema.safeParse(await systemApi.hello(host, params));
  return r.success ? (r.data.gateway_version ?? null) : null;
}

async function relayDial(host: string): Promise<void> {
  if (!pairedMachines().some((m) => m.id === host)) throw new Error("This machine isn't saved on this device any more.");
  await handOverPendingPairings();
  await dialRelay(host);
}

async function connectHost(host: string, retry: boolean): Promise<string | null> {
  const relay = host.startsWith("p2p:");
  if (host === "local") await connectSandbox("local");
  else if (relay && retry) await relayDial(host);
  try {
    return await greet(host);
  } catch (err) {
    if (!isNotConnected(err) || !relay || retry) throw err;
    await relayDial(host);
    return greet(host);
  }
}

export interface WizardProps {
  initialHost?: string | null;
  onDone: (hostId: string | null) => void;
  onClose?: () => void;
  onManageMachines?: () => void;
}

const barColour = (r: RuntimeRow) => {
  const k = kindOf(r);
  return k === "connected" ? "var(--cx-green)" : k === "signin" ? "var(--cx-orange)" : "var(--cx-muted)";
};

function AgentBars({ rows }: { rows: RuntimeRow[] }) {
  const installed = rows.filter((r) => r.installed);
  const title = installed.map((r) => `${r.label} ${stateWords[kindOf(r)]}`).join(", ");
  return (
    <span className="cx-w-bars" title={title}>
      {installed.map((r) => (
        <span key={r.vantrel} className="cx-w-bar" style={{ background: barColour(r) }} />
      ))}
    </span>
  );
}

function StepMark({ state, n }: { state: StepState; n: number }) {
  if (state === "done") return <span className="cx-w-mark" data-state="done" aria-hidden>✓</span>;
  if (state === "working") return <span className="cx-w-mark cx-spin" data-state="working" aria-hidden />;
  return (
    <span className="cx-w-mark" data-state={state} aria-hidden>
      {state === "current" ? n : ""}
    </span>
  );
}

function ProgressStep(p: { n: number; title: string; state: StepState; sub?: React.ReactNode; onClick?: () => void; hint?: string }) {
  const inner = (
    <>
      <StepMark n={p.n} state={p.state} />
      <span className="cx-w-step-text">
        <span className="cx-w-step-title">{p.title}</span>
        {p.sub ? <span className="cx-w-step-sub">{p.sub}</span> : null}
      </span>
    </>
  );
  return (
    <li className="cx-w-step" data-state={p.state} aria-current={p.state === "current" ? "step" : undefined}>
      {p.onClick ? (
        <button type="button" className="cx-w-step-btn" onClick={p.onClick} title={p.hint}>
          {inner}
        </button>
      ) : (
        <div className="cx-w-step-btn">{inner}</div>
      )}
    </li>
  );
}

export function SetupWizard({ initialHost = null, onDone, onClose, onManageMachines }: WizardProps) {
  const p = platform();
  const hosts = useHosts();
  const paired = usePaired();
  const localHealth = useHealth("local");
  const [s, dispatch] = useReducer(wizardReducer, initialHost, initialWizard);
  const [confirm, setConfirm] = useState(false);
  const focusBack = useFocusBackOnClose(confirm);
  const host = s.host;
  const { rows, error: rowsError, refetch, fetching } = useRuntimeRows(host, s.connection === "ready");
  const d = derive(s, rows);
  const label = host ? labelOfHost(host, hosts) : "";
  const returning = onClose !== undefined && (paired.length > 0 || localHealth === "up");
  const locked = initialHost !== null && host === initialHost;
  const attempt = useRef(0);

  const connect = (h: string, retry: boolean) => {
    const mine = ++attempt.current;
    dispatch({ type: "connecting", host: h });
    connectHost(h, retry).then(
      (version) => {
        if (attempt.current === mine) dispatch({ type: "connected", host: h, version });
      },
      (err: unknown) => {
        if (attempt.current === mine) dispatch({ type: "failed", host: h, message: errorText(err), needsInteractive: needsInteractive(err) });
      },
    );
  };

  useEffect(() => {
    if (host !== null) connect(host, false);
    // A connect runs once each time the chosen host changes.
  }, [host]);

  const headingRef = useRef<HTMLHeadingElement>(null);
  const contentRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    contentRef.current?.scrollTo?.({ top: 0 });
    headingRef.current?.focus();
  }, [d.step, host, s.completed.length]);

  const finish = (target: string | null) => {
    if (target !== null) onDone(target);
  };
  const setUpAnother = () => {
    if (!host || !d.canFinish) return;
    dispatch({ type: "complete", entry: { id: host, label, rows: rows ?? [] } });
  };
  const primary = () => {
    if (d.step === "vantrels" && d.canFinish && d.counts && d.counts.needsSignIn > 0) {
      dispatch({ type: "focus", focus: "credentials" });
      return;
    }
    finish(finishTarget(s, d));
  };
  const nothingInstalled = (d.counts?.installed ?? 0) === 0;

  return (
    <main className="cx-wizard cx-w" aria-label="Setup">
      <header className="cx-w-head cx-drag">
        <span className="cx-w-title">Setup</span>
        {host ? (
          <>
            <span className="cx-w-sep" aria-hidden>|</span>
            {s.connection === "error" ? <Dot color="var(--cx-red)" /> : <HealthDot health={s.connection === "ready" ? "up" : "offline"} />}
            <span className="cx-w-host">{label}</span>
          </>
        ) : null}
        <span className="cx-w-head-right cx-no-drag">
          {onManageMachines ? (
            <TextButton size={26} onClick={onManageMachines}>
              All machines
            </TextButton>
          ) : null}
          {onClose ? (
            <TextButton size={26} onClick={onClose}>
              Close
            </TextButton>
          ) : null}
        </span>
      </header>
      <div className="cx-w-body">
        <nav className="cx-w-progress" aria-label="Setup progress">
          {s.completed.length > 0 ? (
            <ul className="cx-w-done-list">
              {s.completed.map((c) => (
                <li key={c.id} className="cx-w-done">
                  <span className="cx-w-mark" data-state="done" aria-hidden>✓</span>
                  <span className="cx-w-step-text">
                    <span className="cx-w-step-title">{c.label}</span>
                    <span className="cx-w-step-sub">{summaryText(counts(c.rows))}</span>
                    <AgentBars rows={c.rows} />
                  </span>
                </li>
              ))}
            </ul>
          ) : null}
          {host === null ? (
            <p className="cx-w-caption">{s.completed.length > 0 ? "Next machine" : returning ? "Another machine" : "Your first machine"}</p>
          ) : null}
          <ol className="cx-w-steps">
            <ProgressStep
              n={1}
              title="Choose a machine"
              state={host ? "done" : "current"}
              sub={host ? label : undefined}
              onClick={host && !locked ? () => dispatch({ type: "choose", host: null }) : undefined}
              hint="Choose another machine"
            />
            <ProgressStep
              n={2}
              title="Connect"
              state={!host ? "inactive" : s.connection === "ready" ? "done" : s.connection === "error" ? "error" : "working"}
              sub={
                s.connection === "ready" ? (
                  s.version ? <span className="cx-m-mono">gateway {s.version}</span> : "Agent responding"
                ) : s.connection === "error" ? (
                  "Couldn't connect"
                ) : s.connection === "connecting" ? (
                  "Connecting…"
                ) : undefined
              }
            />
            <AgentsStep s={s} d={d} rows={rows} failed={rowsError !== null} onClick={() => dispatch({ type: "focus", focus: "vantrels" })} />
            <CredentialsStep d={d} rows={rows} onClick={() => dispatch({ type: "focus", focus: "credentials" })} />
          </ol>
          <p className="cx-w-note">You can set up more than one machine before finishing. Each one you finish is listed here.</p>
        </nav>
        <div className="cx-w-content" ref={contentRef}>
          <div className="cx-w-column" key={`${d.step}\u0000${host ?? ""}\u0000${s.completed.length}`}>
            {d.step === "choose" ? (
              <ChooseStep
                headingRef={headingRef}
                completed={s.completed.map((c) => c.id)}
                returning={returning}
                localUp={localHealth === "up"}
                localLabel={labelOfHost("local", hosts)}
                onChoose={(h) => dispatch({ type: "choose", host: h })}
              />
            ) : d.step === "connect" ? (
              <ConnectStep headingRef={headingRef} s={s} label={label} locked={locked} windows={p.windowsShell}
                onRetry={() => host && connect(host, true)} onChooseAnother={() => dispatch({ type: "choose", host: null })} />
            ) : d.step === "vantrels" ? (
              <section aria-labelledby="cx-w-heading">
                <h2 id="cx-w-heading" className="cx-w-h2" tabIndex={-1} ref={headingRef}>Agents on {label}</h2>
                <p className="cx-w-text">
                  Palvenor runs coding agents on this machine. Install any that are missing, and sign in to any that need it — the machine runs the command, and the exact command is shown while it works.
                </p>
                <AgentList host={host!} machine={label} rows={rows} error={rowsError ? errorText(rowsError) : null} onRefresh={refetch} fetching={fetching} />
                {rows && rows.some((r) => r.installed) && rows.filter((r) => r.installed).every((r) => r.auth === "yes") ? (
                  <p className="cx-w-ok">✓ Every installed agent has credentials. Finish below, or install more first.</p>
                ) : null}
                {rows && !rowsError ? <SkillsSummary host={host!} name={label} rows={rows} /> : null}
              </section>
            ) : (
              <CredentialsContent headingRef={headingRef} label={label} host={host!} rows={rows ?? []} error={rowsError ? errorText(rowsError) : null}
                onBack={() => dispatch({ type: "focus", focus: "vantrels" })} onRecheck={refetch} />
            )}
          </div>
        </div>
      </div>
      <footer className="cx-w-foot">
        <span className="cx-w-status">{footerStatus(s, d, label)}</span>
        {d.canFinish && rows ? <AgentBars rows={rows} /> : null}
        <span className="cx-w-foot-right">
          {d.canFinish && !d.settled ? (
            <TextButton size={30} onClick={() => setConfirm(true)}>
              {nothingInstalled ? "Finish without an agent" : "Finish without signing in"}
            </TextButton>
          ) : null}
          {host ? (
            <TextButton size={30} disabled={!d.canFinish} onClick={setUpAnother}>
              Set up another machine
            </TextButton>
          ) : null}
          <TextButton size={30} variant="primary" disabled={!primaryEnabled(s, d)} onClick={primary}>
            {primaryLabel(s, d)}
          </TextButton>
        </span>
      </footer>
      <Dialog.Root open={confirm} onOpenChange={setConfirm}>
        <Dialog.Portal>
          <Dialog.Overlay className="cx-scrim" />
          <Dialog.Content className="cx-dialog" onCloseAutoFocus={focusBack}>
            <Dialog.Title className="cx-w-h2">{nothingInstalled ? "Finish without an agent?" : "Finish without signing in?"}</Dialog.Title>
            <Dialog.Description className="cx-w-text">
              {nothingInstalled
                ? `Nothing is installed on ${label}, so chats can't start there until you install an agent. You can re-run setup from Options any time.`
                : `Chats using ${andList(d.counts?.signInLabels ?? [])} will fail to start until you sign in — you can re-run setup from Options any time.`}
            </Dialog.Description>
            <div className="cx-m-actions">
              <TextButton size={30} onClick={() => setConfirm(false)}>
                Cancel
              </TextButton>
              <TextButton size={30} variant="primary" onClick={() => {
                setConfirm(false);
                if (d.canFinish) onDone(host);
              }}>
                Finish setup
              </TextButton>
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </main>
  );
}

function AgentsStep({ s, d, rows, failed, onClick }: { s: WizardState; d: Derived; rows: RuntimeRow[] | undefined; failed: boolean; onClick: () => void }) {
  let state: StepState = "inactive";
  let sub: string | undefined;
  if (s.connection === "ready") {
    if (failed && !rows) state = "error";
    else if (!rows) state = "working";
    else if (d.step === "vantrels") state = "current";
    else state = rows.some((r) => r.installed) ? "done" : "attention";
    if (rows) sub = `${rows.filter((r) => r.installed).length} of ${rows.length} installed`;
    else sub = failed ? "Couldn't check" : "Checking…";
  }
  return <ProgressStep n={3} title="Agents" state={state} sub={sub} onClick={rows && d.step !== "vantrels" ? onClick : undefined} />;
}

function CredentialsStep({ d, rows, onClick }: { d: Derived; rows: RuntimeRow[] | undefined; onClick: () => void }) {
  const state = rows ? credentialsStepState(d) : "inactive";
  let sub: string | undefined;
  if (rows && d.counts && d.counts.installed > 0) sub = d.counts.needsSignIn === 0 ? "All signed in" : signInCountText(d.counts.needsSignIn);
  return <ProgressStep n={4} title="Credentials" state={state} sub={sub} onClick={rows && d.step !== "credentials" ? onClick : undefined} />;
}

function ChooseStep({ headingRef, completed, returning, localUp, localLabel, onChoose }: {
  headingRef: React.RefObject<HTMLHeadingElement | null>;
  completed: string[];
  returning: boolean;
  localUp: boolean;
  localLabel: string;
  onChoose: (host: string) => void;
}) {
  const windows = platform().windowsShell;
  const first = completed.length === 0;
  return (
    <section aria-labelledby="cx-w-heading">
      <h2 id="cx-w-heading" className="cx-w-h2" tabIndex={-1} ref={headingRef}>
        {first ? (returning ? "Add a machine" : "Where should your agents run?") : "Add another machine"}
      </h2>
      <p className="cx-w-text">
        {first
          ? returning
            ? "Pair another machine that runs Palvenor's gateway."
            : "Palvenor runs your coding agents on this computer, inside WSL, or on another machine you pair with a code."
          : "Pick the next machine for your fleet, or finish below with the ones you've set up."}
      </p>
      {!completed.includes("local") ? (
        <div className="cx-m-card cx-w-local">
          <Dot color="var(--cx-green)" />
          <span className="cx-w-local-text">
            <span className="cx-w-local-name">{displayLabel(localLabel, "local", "local")}</span>
            <span className="cx-m-dim">
              {windows ? "Run agents on this computer, in your WSL Linux distro." : "Run agents on this computer — the quickest way to start."}
            </span>
          </span>
          {returning && localUp ? (
            <span className="cx-w-connected">✓ Connected</span>
          ) : (
            <TextButton size={30} variant="primary" onClick={() => onChoose("local")}>
              Use this machine
            </TextButton>
          )}
        </div>
      ) : null}
      <div className="cx-m-card">
        <h3 className="cx-m-h3">Pair a machine</h3>
        <p className="cx-m-dim">
          For a machine that already runs Palvenor's gateway: paste the pairing string <code>gw p2p</code> prints there. Palvenor connects through the relay.
        </p>
        <PairingForm onAdded={(m) => onChoose(m.id)} offerSignIn />
      </div>
      {sshInstallAvailable(platform()) ? (
        <div className="cx-m-card">
          <SshInstallForm inWizard onAdded={(m) => onChoose(m.id)} />
        </div>
      ) : null}
    </section>
  );
}

function ConnectStep({ headingRef, s, label, locked, windows, onRetry, onChooseAnother }: {
  headingRef: React.RefObject<HTMLHeadingElement | null>;
  s: WizardState;
  label: string;
  locked: boolean;
  windows: boolean;
  onRetry: () => void;
  onChooseAnother: () => void;
}) {
  const host = s.host!;
  if (s.connection === "error") {
    return (
      <section aria-labelledby="cx-w-heading">
        <h2 id="cx-w-heading" className="cx-w-h2" tabIndex={-1} ref={headingRef}>Couldn't reach {label}</h2>
        <p className="cx-w-text">Palvenor talks to a small agent running on each machine. Fix what's below, then retry.</p>
        <p className="cx-m-error-box" role="alert">{s.error?.message}</p>
        {host === "local" && !windows ? (
          <p className="cx-w-text">
            The local agent doesn't seem to be running. Install it as a background service, then retry: <code>gw service install</code>
          </p>
        ) : null}
        <div className="cx-m-actions cx-m-actions-start">
          <TextButton size={30} variant="primary" onClick={onRetry}>
            Retry
          </TextButton>
          {!locked ? (
            <TextButton size={30} onClick={onChooseAnother}>
              Choose another machine
            </TextButton>
          ) : null}
        </div>
      </section>
    );
  }
  const where =
    host === "local"
      ? windows
        ? "This computer, inside WSL — the first setup downloads the agent"
        : "This computer"
      : `Through the relay · ${host.slice(4, 20)}…`;
  return (
    <section aria-labelledby="cx-w-heading">
      <h2 id="cx-w-heading" className="cx-w-h2" tabIndex={-1} ref={headingRef}>Connecting to {label}</h2>
      <p className="cx-w-text">Reaching the Palvenor agent on the machine and checking it answers.</p>
      <p className="cx-w-wait">
        <span className="cx-w-spinner cx-spin" aria-hidden />
        {s.connection === "connecting" ? "Waiting for the agent…" : "Preparing…"}
      </p>
      <p className="cx-m-dim">{where}</p>
    </section>
  );
}

function CredentialsContent({ headingRef, label, host, rows, error, onBack, onRecheck }: {
  headingRef: React.RefObject<HTMLHeadingElement | null>;
  label: string;
  host: string;
  rows: RuntimeRow[];
  error: string | null;
  onBack: () => void;
  onRecheck: () => void;
}) {
  const installed = rows.filter((r) => r.installed);
  if (installed.length === 0) {
    return (
      <section aria-labelledby="cx-w-heading">
        <h2 id="cx-w-heading" className="cx-w-h2" tabIndex={-1} ref={headingRef}>Credentials on {label}</h2>
        <p className="cx-w-text">Nothing is installed on {label} yet, so there's nothing to sign in to. Install an agent first.</p>
        <TextButton size={30} onClick={onBack}>Back to agents</TextButton>
      </section>
    );
  }
  const all = installed.every((r) => r.auth === "yes");
  return (
    <section aria-labelledby="cx-w-heading">
      <h2 id="cx-w-heading" className="cx-w-h2" tabIndex={-1} ref={headingRef}>{all ? `${label} is signed in` : `Credentials on ${label}`}</h2>
      <p className="cx-w-text">
        {all
          ? "Every installed agent has a credential on the machine. If one has expired, the agent says so when a chat starts."
          : "Sign each agent in from here — paste a key for the machine to store, or start a device sign-in and follow the code it prints. Where an agent offers neither, run the command shown on the machine, then re-check."}
      </p>
      {error ? (
        <p className="cx-m-error" role="alert">
          {error} <TextButton size={24} onClick={onRecheck}>Retry</TextButton>
        </p>
      ) : null}
      <CredentialRows host={host} rows={installed} onRecheck={onRecheck} />
      <div className="cx-m-actions cx-m-actions-start">
        <TextButton size={30} onClick={onBack}>Back to agents</TextButton>
        {all ? <TextButton size={30} onClick={onRecheck}>Re-check</TextButton> : null}
      </div>
    </section>
  );
}
