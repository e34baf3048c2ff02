// The Agents tab of Options: one card per machine with its installed agents, the usage each
// account reports, sign-in, accounts, the limit settings and the agents available to install.
import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { useQueries, useQuery, useQueryClient } from "@tanstack/react-query";
import { addAgentAccount, agentApi, setDefaultAgentAccount } from "../../gateway/api/agents";
import { changeUsageSettings, type UsageSettingsPatch } from "../../gateway/api/usage";
import { accountsList, usageReport, usageSettings } from "../../gateway/api/screens";
import { errorText, isMethodNotFound } from "../../gateway/model/errors";
import { families, refreshAgentRuntime } from "../../gateway/queries";
import { useJobs, useNow, useRuntimeRows } from "../../machines";
import { asJobs, jobActions } from "../../machines";
import { installedAndAvailable, readiness, type RuntimeRow } from "../../machines/model";
import { resetText } from "../../machines/model";
import { openExternal } from "../../bridge/links";
import { IconButton, TextButton, LinkButton } from "../../ui/buttons";
import { IconExternal } from "../../theme/icons";
import { useSingleFlight } from "../../ui/singleFlight";
import { HealthDot, UsageBar } from "../../ui/indicators";
import { toast } from "../../ui/toasts";
import { ErrorLine, Section, Spinner, Switch } from "../../ui/kit";
import { Confirm } from "../../ui/Confirm";
import { UsageChart } from "./UsageChart";
import { JobFailure, SignInPanel, jobText, methodsOf, type AuthMethod } from "./SignIn";
import { connectMachine, useMachines, type Machine } from "../../chats";
import {
  accountNameMax, accountUsageLine, actionsColumnWidth, cardSummary, noAccountsMethod, noUsageMethod, removalTexts,
  reportedWindows, shortVersion, usageDetail, usageWindows, windowValue, type WindowId,
} from "../model/agents";
import { useNarrow } from "../../ui/narrow";
import { landFocus } from "../../ui/focusLanding";
import { RowMenu } from "../newchat/Dropdown";
import { StatusBarSettings } from "../../machines";
import { queryKeys } from "../../gateway/keys";

const accountsKey = queryKeys.vantrelAccounts;

/** The accounts of an agent; the cache holds only the validated list, never what a form sent. */
function useAccountList(host: string, agent: string, enabled: boolean) {
  return useQuery({
    queryKey: accountsKey(host, agent),
    queryFn: async () => accountsList(await agentApi.accounts(host, agent)),
    enabled,
    staleTime: 60_000,
    retry: false,
  });
}

function AccountUsage({ host, agent, account }: { host: string; agent: string; account: string }) {
  const q = useQuery({
    queryKey: queryKeys.vantrelUsage(host, agent, account),
    queryFn: async () => usageReport(await agentApi.usage(host, { vantrel: agent, account })),
    staleTime: 60_000,
    retry: false,
  });
  if (q.isPending) return <span className="cx-note">…</span>;
  if (q.isError) return <span className="cx-note" title={errorText(q.error)}>{usageDetail(errorText(q.error))}</span>;
  const line = accountUsageLine(q.data.usage, q.data.detail);
  return <span className={line.hot ? "cx-hot" : "cx-note"} title={q.data.detail || undefined}>{line.text}</span>;
}

function AddAccountForm({ host, agent, methods, onDone }: { host: string; agent: string; methods: AuthMethod[]; onDone: () => void }) {
  const client = useQueryClient();
  const [name, setName] = useState("");
  const [method, setMethod] = useState(methods[0]?.id ?? "");
  const [secret, setSecret] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const m = methods.find((x) => x.id === method);
  // A second submit before the next render would otherwise send again, the field already emptied.
  const add = useSingleFlight(async () => {
    const sent = secret;
    if (sent === "" || name.trim() === "") return;
    // The field is emptied before the request leaves, so the secret lives only in the request.
    setSecret("");
    setBusy(true);
    setError("");
    try {
      await addAgentAccount(client, host, { vantrel: agent, name: name.trim(), method, secret: sent });
      onDone();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  });
  return (
    <form
      className="cx-account-form"
      aria-label="Add account"
      onSubmit={(e) => {
        e.preventDefault();
        void add();
      }}
    >
      <label className="cx-field">
        <span className="cx-field-label">Name</span>
        <input className="cx-input" autoFocus maxLength={accountNameMax} value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      {methods.length > 1 ? (
        <select className="cx-input" aria-label="Method" value={method} onChange={(e) => setMethod(e.target.value)}>
          {methods.map((x) => (
            <option key={x.id} value={x.id}>{x.label}</option>
          ))}
        </select>
      ) : null}
      <input
        className="cx-input"
        type="password"
        aria-label="Secret"
        autoComplete="off"
        spellCheck={false}
        placeholder={m?.secret_label || m?.label || "Secret"}
        value={secret}
        onChange={(e) => setSecret(e.target.value)}
      />
      {m?.hint ? <div className="cx-note">{m.hint}</div> : null}
      <div className="cx-form-line">
        <TextButton size={26} variant="primary" type="submit" disabled={busy || name.trim() === "" || secret === ""}>
          {busy ? "Adding…" : "Add"}
        </TextButton>
        <TextButton size={26} onClick={onDone}>Cancel</TextButton>
      </div>
      {error ? <ErrorLine>{error}</ErrorLine> : null}
    </form>
  );
}

interface Asking {
  id: string;
  kind: string;
  name: string;
  command: string | null;
}

/**
 * Signing an account out or removing it, after its confirmation: the account shows its busy
 * text meanwhile; then the status, the machine's usage and the account list are read again.
 */
function useAccountRemoval(host: string, machine: string, row: RuntimeRow) {
  const client = useQueryClient();
  const [busy, setBusy] = useState<Record<string, string>>({});
  const [asking, setAsking] = useState<Asking | null>(null);
  const [error, setError] = useState("");
  const texts = asking ? removalTexts(asking.kind, { agent: row.label, machine, name: asking.name, command: asking.command }) : null;
  const remove = async () => {
    if (!asking || !texts) return;
    const { id, kind } = asking;
    setAsking(null);
    setBusy((b) => ({ ...b, [id]: texts.busy }));
    setError("");
    try {
      if (kind === "named") await agentApi.removeAccount(host, row.vantrel, id);
      else if (kind === "held") await agentApi.clearSecret(host, row.vantrel);
      else await signOutOwnLogin(host, row.vantrel);
      toast(texts.done);
      await Promise.all([
        refreshAgentRuntime(client, host),
        client.invalidateQueries({ queryKey: queryKeys.vantrelUsage(host) }),
        client.invalidateQueries({ queryKey: accountsKey(host, row.vantrel) }),
      ]);
    } catch (err) {
      setError(`Couldn't sign out: ${errorText(err)}`);
    } finally {
      setBusy((b) => {
        const next = { ...b };
        delete next[id];
        return next;
      });
    }
  };
  const confirm = texts ? (
    <Confirm
      open
      onCancel={() => setAsking(null)}
      title={texts.title}
      body={texts.body}
      action={texts.button}
      danger
      onConfirm={() => void remove()}
    />
  ) : null;
  return { busy, error, ask: setAsking, confirm };
}

function Accounts({ host, machine, row }: { host: string; machine: string; row: RuntimeRow }) {
  const client = useQueryClient();
  const q = useAccountList(host, row.vantrel, true);
  const [adding, setAdding] = useState(false);
  const removal = useAccountRemoval(host, machine, row);
  const { busy, error } = removal;
  if (q.isPending) return <div className="cx-accounts"><span className="cx-shimmer">Loading accounts</span></div>;
  if (q.isError) {
    return <div className="cx-accounts"><ErrorLine>{isMethodNotFound(q.error) ? noAccountsMethod : errorText(q.error)}</ErrorLine></div>;
  }
  const list = q.data;
  const methods = methodsOf(row).filter((m) => list.methods.includes(m.id));
  const several = list.accounts.length > 1;
  const setDefault = async (id: string) => {
    try {
      await setDefaultAgentAccount(client, host, row.vantrel, id);
    } catch (err) {
      toast(`Couldn't change the default: ${errorText(err)}`);
    }
  };
  return (
    <div className="cx-accounts" role="group" aria-label={`Accounts of ${row.label}`}>
      {list.accounts.map((a) => {
        const method = methodsOf(row).find((m) => m.id === a.method);
        const removable = a.kind === "named" || a.kind === "held" || (a.kind === "own_login" && list.logout_command !== null);
        const canDefault = a.id !== list.default_account && list.methods.length > 0;
        return (
          <div className="cx-account" key={a.id}>
            <span className="cx-account-name">{a.name}</span>
            {a.kind === "named" && method ? <span className="cx-note">{method.label}</span> : null}
            {several && a.id === list.default_account ? <span className="cx-badge">default</span> : null}
            {busy[a.id] ? <span className="cx-shimmer">{busy[a.id]}</span> : <AccountUsage host={host} agent={row.vantrel} account={a.id} />}
            {(canDefault || removable) && !busy[a.id] ? (
              <span className="cx-card-right">
                <RowMenu
                  label={`${a.name} options`}
                  entries={[
                    canDefault && { label: "Use for new chats", onSelect: () => void setDefault(a.id) },
                    removable && {
                      label: a.kind === "named" ? "Remove…" : "Sign out…",
                      onSelect: () => removal.ask({ id: a.id, kind: a.kind, name: a.name, command: list.logout_command }),
                    },
                  ]}
                />
              </span>
            ) : null}
          </div>
        );
      })}
      {error ? <ErrorLine>{error}</ErrorLine> : null}
      {list.methods.length === 0 ? (
        <div className="cx-note">One account. {list.single_reason}</div>
      ) : adding ? (
        <AddAccountForm host={host} agent={row.vantrel} methods={methods} onDone={() => setAdding(false)} />
      ) : (
        <div>
          <TextButton size={24} onClick={() => setAdding(true)}>Add account</TextButton>
        </div>
      )}
      {list.logout_command === null ? <div className="cx-note">Signing out of your own login happens in {row.label} itself.</div> : null}
      {removal.confirm}
    </div>
  );
}

/** Starts the sign-out job of the agent's own login and follows it for up to a minute. */
async function signOutOwnLogin(host: string, agent: string): Promise<void> {
  await agentApi.signOut(host, agent);
  const until = Date.now() + 60_000;
  while (Date.now() < until) {
    await new Promise((r) => setTimeout(r, 700));
    const job = asJobs(await agentApi.signInJobs(host)).find((j) => j.vantrel === agent);
    if (!job || job.state === "running") {
      if (!job) return;
      continue;
    }
    if (job.state === "succeeded") return;
    const tail = typeof job.log_tail === "string" ? job.log_tail.trim() : "";
    throw new Error(tail || `sign-out ${String(job.state)}`);
  }
}

/** The row's usage: one cell per column the card shows, or one text across those columns. */
function UsageCells({ host, row, shown }: { host: string; row: RuntimeRow; shown: readonly WindowId[] }) {
  const now = useNow(30_000);
  const q = useQuery({
    ...families.vantrelUsage(useQueryClient(), host, row.vantrel),
    select: usageReport,
    refetchOnMount: "always",
  });
  let text: ReactNode = null;
  if (row.auth === "no") text = "Sign in to see usage";
  else if (q.isPending) text = <span className="cx-shimmer">Checking usage…</span>;
  else if (q.isError) text = <span className="cx-hot">{isMethodNotFound(q.error) ? noUsageMethod : errorText(q.error)}</span>;
  else if (!q.data.usage || usageWindows.every((w) => windowValue(q.data.usage, w.id) === null)) {
    text = q.data.detail ? usageDetail(q.data.detail) : "No usage reported yet.";
  }
  if (text !== null || shown.length === 0) return <span className="cx-agent-usage">{text}</span>;
  return (
    <>
      {usageWindows
        .filter((w) => shown.includes(w.id))
        .map((w) => {
          const v = windowValue(q.data?.usage, w.id);
          if (!v) return <span key={w.id} className="cx-agent-win" />;
          const left = v.resetsAt !== null ? resetText(v.resetsAt, now) : null;
          return (
            <span key={w.id} className="cx-agent-win" title={left ? `resets in ${left}` : undefined}>
              <UsageBar pct={v.pct} />
              <span className={v.pct >= 90 ? "cx-hot" : undefined}>{Math.round(v.pct)}%</span>
              {left ? <span className="cx-note">{left}</span> : null}
            </span>
          );
        })}
    </>
  );
}

/** The agent (host and runtime) whose install was started from its row, which had the focus:
 * its installed row takes the focus on from there. */
let installFocusFrom: string | null = null;

function AgentRow({ host, machine, row, shown, chatsUsing, onRecheck }: {
  host: string; machine: string; row: RuntimeRow; shown: readonly WindowId[]; chatsUsing: number; onRecheck: () => void;
}) {
  const jobs = useJobs(host);
  const uninstall = jobs?.[`uninstall:${row.vantrel}`];
  const uninstalling = uninstall?.phase === "starting" || uninstall?.phase === "running";
  const [panel, setPanel] = useState<"none" | "signin" | "accounts">("none");
  const [asking, setAsking] = useState(false);
  const rd = readiness(row.vantrel, [row]);
  const signedIn = row.auth === "yes";
  const methods = methodsOf(row);
  const toggle = (p: "signin" | "accounts") => setPanel((x) => (x === p ? "none" : p));
  // The row signs out its signed-in account: the held one, else the own login when it has a logout command.
  const accounts = useAccountList(host, row.vantrel, signedIn && !uninstalling).data;
  const held = accounts?.accounts.find((a) => a.kind === "held") ?? (accounts?.logout_command != null ? accounts.accounts.find((a) => a.kind === "own_login") : undefined);
  const removal = useAccountRemoval(host, machine, row);
  const busyText = held ? removal.busy[held.id] : undefined;
  const narrow = useNarrow();
  const chats = chatsUsing > 0 ? ` ${chatsUsing} chat${chatsUsing === 1 ? "" : "s"} there ${chatsUsing === 1 ? "runs" : "run"} on it and can't continue until it is installed again.` : "";
  // Just installed from its row among the available ones, which went away with the focus: the
  // installed row's first control takes it.
  const rowEl = useRef<HTMLDivElement | null>(null);
  const installKey = `${host}\u0000${row.vantrel}`;
  useEffect(() => {
    if (installFocusFrom !== installKey) return;
    installFocusFrom = null;
    landFocus(() => [rowEl.current?.querySelector<HTMLElement>("button")]);
  }, [installKey]);
  return (
    <>
      <div ref={rowEl} className="cx-agent-row" data-cols="" role="row" aria-label={row.label}>
        <span className="cx-agent-name">{row.label}</span>
        <span className="cx-agent-ver" title={row.version}>{row.version ? shortVersion(row.version) : ""}</span>
        {uninstalling ? (
          <span className="cx-agent-usage"><Spinner /> {jobText(uninstall, "Uninstalling…")}</span>
        ) : busyText ? (
          <span className="cx-agent-usage cx-shimmer">{busyText}</span>
        ) : (
          <UsageCells host={host} row={row} shown={shown} />
        )}
        {!uninstalling ? (
          <span className="cx-card-right">
            {row.subscription_url ? (
              narrow ? (
                <IconButton variant="square" size={24} label="Subscription" title="Subscription" onClick={() => void openExternal(row.subscription_url ?? "").catch(() => {})}>
                  <IconExternal size={13} />
                </IconButton>
              ) : (
                <LinkButton onClick={() => void openExternal(row.subscription_url ?? "").catch(() => {})}>Subscription</LinkButton>
              )
            ) : null}
            {rd.kind === "signin" ? (
              <TextButton size={24} onClick={() => toggle("signin")}>{panel === "signin" ? "Hide" : "Sign in"}</TextButton>
            ) : null}
            <RowMenu
              label={`${row.label} options`}
              entries={[
                { label: panel === "accounts" ? "Hide accounts" : "Accounts", onSelect: () => toggle("accounts") },
                signedIn && held !== undefined && !busyText && {
                  label: "Sign out…",
                  onSelect: () => removal.ask({ id: held.id, kind: held.kind, name: held.name, command: accounts?.logout_command ?? null }),
                },
                row.auth !== "yes" && row.auth !== "no" && methods.length > 0 && {
                  label: panel === "signin" ? "Hide sign-in" : "Sign in…",
                  onSelect: () => toggle("signin"),
                },
                row.can_uninstall !== false && { label: <span className="cx-danger-text">Uninstall…</span>, onSelect: () => setAsking(true) },
              ]}
            />
          </span>
        ) : null}
      </div>
      {uninstall?.phase === "failed" ? (
        <JobFailure
          record={uninstall}
          noun="uninstall"
          onRetry={() => void jobActions.uninstall(host, row.vantrel)}
          onDismiss={() => jobActions.clear(host, "uninstall", row.vantrel)}
        />
      ) : null}
      {removal.error ? <ErrorLine>{removal.error}</ErrorLine> : null}
      {removal.confirm}
      {panel === "signin" && !uninstalling ? <SignInPanel host={host} row={row} onRecheck={onRecheck} /> : null}
      {panel === "accounts" && !uninstalling ? <Accounts host={host} machine={machine} row={row} /> : null}
      <Confirm
        open={asking}
        onCancel={() => setAsking(false)}
        title={`Uninstall ${row.label}?`}
        body={`This removes ${row.label} from ${machine}. Its settings, sign-in and chat history stay on the machine.${chats}`}
        action="Uninstall"
        danger
        onConfirm={() => {
          setAsking(false);
          void jobActions.uninstall(host, row.vantrel);
        }}
      />
    </>
  );
}

function AvailableRow({ host, row, onRecheck, rechecking }: { host: string; row: RuntimeRow; onRecheck: () => void; rechecking: boolean }) {
  const job = useJobs(host)?.[`install:${row.vantrel}`];
  const running = job?.phase === "starting" || job?.phase === "running";
  // "Install" gives way to the install's progress: the row keeps the focus meanwhile.
  const rowEl = useRef<HTMLDivElement | null>(null);
  const install = () => {
    installFocusFrom = `${host}\u0000${row.vantrel}`;
    landFocus(() => [rowEl.current], jobActions.install(host, row.vantrel));
  };
  return (
    <>
      <div ref={rowEl} className="cx-agent-row" role="row" aria-label={row.label} tabIndex={-1}>
        <span className="cx-agent-name">{row.label}</span>
        <span className="cx-agent-usage">
          {running ? (
            <>
              <Spinner /> {jobText(job, "Installing…")}
              {typeof job.job?.command === "string" ? <span className="cx-mono cx-note">{job.job.command}</span> : null}
            </>
          ) : job?.phase === "done" ? "✓ Installed" : null}
        </span>
        <span className="cx-card-right">
          {row.undetermined ? (
            <TextButton size={24} title={row.detail} disabled={rechecking} onClick={onRecheck}>Couldn't detect — Re-check</TextButton>
          ) : !running && job?.phase !== "done" ? (
            <TextButton size={24} onClick={install}>Install</TextButton>
          ) : null}
        </span>
      </div>
      {job?.phase === "failed" ? (
        <JobFailure record={job} noun="install" onRetry={() => void jobActions.install(host, row.vantrel)} onDismiss={() => jobActions.clear(host, "install", row.vantrel)} />
      ) : null}
    </>
  );
}

function LimitSettings({ host }: { host: string }) {
  const client = useQueryClient();
  const f = families.usageSettings(host);
  const q = useQuery({ ...f, select: usageSettings });
  const [error, setError] = useState("");
  if (q.isError && isMethodNotFound(q.error)) return null;
  if (q.isPending) return null;
  const change = async (patch: UsageSettingsPatch) => {
    if (!client.getQueryData(f.queryKey)) return;
    setError("");
    try {
      await changeUsageSettings(client, host, patch);
    } catch (err) {
      setError(`Couldn't change the setting: ${errorText(err)}`);
    }
  };
  const s = q.data;
  return (
    <div className="cx-accounts" role="group" aria-label="Usage limits">
      {q.isError ? <ErrorLine>{errorText(q.error)}</ErrorLine> : null}
      {s ? (
        <label className="cx-account" title="Sends “continue” in a chat an account limit stopped, once the limit lifts. Each chat can cancel its own.">
          <Switch label="Continue chats when a usage limit resets" checked={s.continue_at_reset} onChange={(on) => void change({ continue_at_reset: on })} />
          <span>Continue chats when a usage limit resets</span>
        </label>
      ) : null}
      {s && s.switch_accounts_on_limit !== undefined ? (
        <label className="cx-account" title="Moves a limited chat to another account with room and continues. An API-key account is only offered in the chat, never switched to.">
          <Switch
            label="Switch accounts automatically on limit"
            checked={s.switch_accounts_on_limit}
            onChange={(on) => void change({ switch_accounts_on_limit: on, continue_at_reset: s.continue_at_reset })}
          />
          <span>Switch accounts automatically on limit</span>
          <span className="cx-note">Never onto an API-key account</span>
        </label>
      ) : null}
      {error ? <ErrorLine>{error}</ErrorLine> : null}
    </div>
  );
}

function MachineCard({ machine, chatsUsing }: { machine: Machine; chatsUsing: (agent: string) => number }) {
  const client = useQueryClient();
  const up = machine.health === "up";
  const status = useRuntimeRows(machine.id, up);
  const now = useNow(30_000);
  const [connecting, setConnecting] = useState(false);
  const [connectError, setConnectError] = useState("");
  const rows = status.rows;
  const jobs = useJobs(machine.id);
  const { installed, installing, folded } = installedAndAvailable(rows ?? [], (kind, r) => jobs?.[`${kind}:${r.vantrel}`] !== undefined);
  const usage = useQueries({
    queries: installed.map((r) => ({ ...families.vantrelUsage(client, machine.id, r.vantrel), select: usageReport, enabled: up })),
  });
  const reading = usage.some((u) => u.isFetching);
  const failures = usage.flatMap((u, i) => (u.isError ? [`${installed[i]?.label ?? ""}: ${errorText(u.error)}`] : []));
  const checked = usage.flatMap((u) => (u.data?.checked_at_ms != null ? [u.data.checked_at_ms] : []));
  const machineName = machine.id === "local" ? "this machine" : machine.name;
  // The window columns every row shares, and room for the widest row's actions.
  const shown = reportedWindows(installed.map((r, i) => ({ signedIn: r.auth === "yes", usage: usage[i]?.data?.usage })));
  const actions = actionsColumnWidth(
    installed.map((r) => ({ subscription: Boolean(r.subscription_url), signIn: readiness(r.vantrel, [r]).kind === "signin", menu: true })),
    useNarrow(),
  );
  const columns = `var(--cx-agent-name-w) var(--cx-agent-ver-w) ${shown.length > 0 ? `repeat(${shown.length}, minmax(var(--cx-agent-win-w), 1fr))` : "1fr"} minmax(${actions}px, max-content)`;
  const recheck = () => {
    client.removeQueries({ queryKey: queryKeys.vantrelUsage(machine.id) });
    void refreshAgentRuntime(client, machine.id);
  };
  useEffect(() => {
    if (up) void jobActions.adopt(machine.id);
  }, [up, machine.id]);
  let summary: string;
  if (!up) summary = "offline · connect to see its agents";
  else if (!rows) summary = "detecting agents…";
  else summary = cardSummary({ agents: installed.length, reading, oldestCheckedMs: checked.length ? Math.min(...checked) : null, failed: failures.length, now });
  return (
    <div className="cx-card" id={`agents-card-${machine.id}`} role="group" aria-label={machine.name}>
      <div className="cx-card-head">
        <HealthDot health={machine.health} />
        <span className="cx-card-name">{machine.name}</span>
        <span className="cx-card-tag">{machine.kind === "local" ? "(local)" : "(remote)"}</span>
        <span className="cx-card-summary" title={failures.length ? ["Showing the last figures read.", ...failures].join("\n") : undefined}>{summary}</span>
        <span className="cx-card-right">
          {up ? (
            <TextButton size={24} title="Read each agent's usage from its account again" disabled={status.fetching || reading} onClick={recheck}>
              {status.fetching || reading ? <Spinner /> : null} Re-check
            </TextButton>
          ) : (
            <TextButton
              size={24}
              disabled={connecting}
              onClick={() => {
                setConnecting(true);
                setConnectError("");
                connectMachine(machine.id)
                  .catch((err: unknown) => setConnectError(errorText(err)))
                  .finally(() => setConnecting(false));
              }}
            >
              {connecting ? "Connecting…" : "Connect"}
            </TextButton>
          )}
        </span>
      </div>
      {!up && connectError ? <ErrorLine>{connectError}</ErrorLine> : null}
      {up && rows && status.error ? <ErrorLine>Couldn't re-check: {errorText(status.error)}</ErrorLine> : null}
      {up && !rows && status.error ? <ErrorLine>{errorText(status.error)}</ErrorLine> : null}
      {up && !rows && !status.error ? <div className="cx-shimmer">Detecting agents</div> : null}
      {up && rows ? (
        <div className="cx-agent-table" role="table" aria-label={`Agents on ${machine.name}`} style={{ "--cx-agent-cols": columns } as CSSProperties}>
          {installed.length === 0 ? (
            <div className="cx-note">No agents installed on this machine yet — install one below to start a chat here.</div>
          ) : (
            <>
              {shown.length > 0 ? (
                <div className="cx-agent-row cx-agent-head" data-cols="" role="row">
                  <span role="columnheader" aria-label="Agent" />
                  <span role="columnheader" aria-label="Version" />
                  {usageWindows.filter((w) => shown.includes(w.id)).map((w) => (
                    <span key={w.id} role="columnheader">{w.label}</span>
                  ))}
                  <span role="columnheader" aria-label="Actions" />
                </div>
              ) : null}
              {installed.map((r) => (
                <AgentRow key={r.vantrel} host={machine.id} machine={machineName} row={r} shown={shown} chatsUsing={chatsUsing(r.vantrel)} onRecheck={recheck} />
              ))}
            </>
          )}
          {installed.length > 0 ? <LimitSettings host={machine.id} /> : null}
          {installing.map((r) => (
            <AvailableRow key={r.vantrel} host={machine.id} row={r} onRecheck={recheck} rechecking={status.fetching} />
          ))}
          {folded.length > 0 ? (
            <details open={installed.length === 0}>
              <summary className="cx-note">Available to install ({folded.length})</summary>
              {folded.map((r) => (
                <AvailableRow key={r.vantrel} host={machine.id} row={r} onRecheck={recheck} rechecking={status.fetching} />
              ))}
            </details>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

export function AgentsTab({ chatsUsing }: { chatsUsing: (host: string, agent: string) => number }) {
  const machines = useMachines();
  const ordered = [...machines].sort((a, b) => Number(b.health === "up") - Number(a.health === "up"));
  return (
    <>
      <Section title="Agents" subtitle="Every agent on your machines, with the usage each one reports.">
        {ordered.length === 0 ? <div className="cx-note">No machines yet.</div> : null}
        {ordered.map((m) => (
          <MachineCard key={m.id} machine={m} chatsUsing={(agent) => chatsUsing(m.id, agent)} />
        ))}
      </Section>
      <UsageChart />
      <StatusBarSettings />
    </>
  );
}

export default AgentsTab;
