// The machines screen: one card per machine with its connection, agents and gateway version,
// and the form that adds a machine.
import { useEffect, useRef, useState } from "react";
import { useStore } from "zustand";
import { useQueryClient } from "@tanstack/react-query";
import { platform } from "../bridge/platform";
import { errorText } from "../gateway/model/errors";
import { TextButton } from "../ui/buttons";
import { HealthDot } from "../ui/indicators";
import { useNarrow } from "../ui/narrow";
import { actionToastDuration, errorToast, toast } from "../ui/toasts";
import { removeAccountMachine, useAccount, useAccountMachines } from "./account";
import { KeepAwake } from "./KeepAwake";
import { useCompat, useConnRecord, useHealth, useHostUpdate, useHosts, useLastSeen, useLocalFailure, usePaired, useRuntimeRows, useSharedNow } from "./hooks";
import { CompatBadge, RunLog, SyncVersion } from "./SyncControls";
import { clearFailure, clearFocus, dismissLocalFailure, requestFocus, updatesStore } from "./updates";
import { ActionMenu, type MenuAction } from "../ui/menu";
import { IconDots } from "../theme/icons";
import { FixPanel } from "./FixPanel";
import { AddMachine } from "./AddMachine";
import { LocalhostPorts } from "./LocalhostPorts";
import { forgetWithUndo, setPairedLabel } from "./paired";
import { connectSandbox, refreshRegistry } from "./registry";
import { checkLabel, sshHostName } from "./model/names";
import { counts } from "./model/readiness";
import type { HostEntry } from "./model/registry";
import { clockTime, displayLabel, lastSeenLine, locationTag, statusWord } from "./model/texts";
import { compatFromParams, compatLabel, comparisonText, exitText, failureText, remoteFailureText } from "./model/versions";
import "./machines.css";

function AgentsSummary({ host }: { host: string }) {
  const { rows, error } = useRuntimeRows(host, true);
  if (!rows) return <span className="cx-m-dim">{error ? "Couldn’t check agents" : "Checking agents…"}</span>;
  const c = counts(rows);
  const k = c.needsSignIn;
  return (
    <span className="cx-m-dim">
      {c.installed} agent{c.installed === 1 ? "" : "s"}
      {k > 0 ? ` · ${k} need${k === 1 ? "s" : ""} sign-in` : ""}
    </span>
  );
}

function NameEditor({ host, label, onDone }: { host: string; label: string; onDone: () => void }) {
  const paired = usePaired();
  const [value, setValue] = useState(label);
  const problem = checkLabel(paired, host, value);
  const commit = () => {
    if (problem === null && value.trim() !== label) setPairedLabel(host, value.trim());
    onDone();
  };
  return (
    <span className="cx-m-rename">
      <input
        className="cx-m-input"
        aria-label="Machine name"
        autoFocus
        value={value}
        onChange={(e) => setValue(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") commit();
          else if (e.key === "Escape") onDone();
        }}
        onBlur={commit}
      />
      <span className={problem ? "cx-m-error" : "cx-m-dim"}>{problem ?? sshHostName(value)}</span>
    </span>
  );
}

function RunLogs({ host, now }: { host: string; now: number }) {
  const local = useLocalFailure();
  const remote = useHostUpdate(host)?.failure;
  if (host === "local" && local) {
    const what = local.trigger === "provision" ? "Start" : "Update";
    return (
      <RunLog
        notice={`${failureText(local)} ${exitText(local)}`}
        detail={`${what} run of ${clockTime(local.at_ms, now)}`}
        tail={local.log_tail}
        logPath={local.log_path || null}
        onDismiss={dismissLocalFailure}
      />
    );
  }
  if (host !== "local" && remote) {
    return <RunLog notice={remoteFailureText(remote.target_version)} detail={remote.message ?? null} tail={[]} onDismiss={() => clearFailure(host)} />;
  }
  return null;
}

function MachineCard({ h, onSetup }: { h: HostEntry; onSetup?: (host: string) => void }) {
  const client = useQueryClient();
  const health = useHealth(h.id);
  const record = useConnRecord(h.id);
  const lastSeen = useLastSeen(h.id);
  const compat = compatFromParams(useCompat(h.id));
  const paired = usePaired();
  const account = useAccountMachines();
  const signIn = useAccount();
  const now = useSharedNow(30_000);
  const [connecting, setConnecting] = useState(false);
  const [connectError, setConnectError] = useState<string | null>(null);
  const [armed, setArmed] = useState(false);
  const [renaming, setRenaming] = useState(false);
  const name = displayLabel(h.label, h.kind, h.id);
  const isPairedHere = paired.some((m) => m.id === h.id);
  const accountMachine = account.machines.find((m) => m.host_id === h.id);
  const connected = record?.connected === true;
  const label = compat ? compatLabel(compat, h.id === "local") : null;
  const seen = lastSeenLine(health, lastSeen, now);
  const menu: MenuAction[] = [];
  if (onSetup && !platform().phone) menu.push({ label: "Run setup again", onSelect: () => onSetup(h.id) });
  if (h.id !== "local") {
    menu.push(armed ? { label: "Keep this machine", onSelect: () => setArmed(false) } : { label: "Remove…", danger: true, onSelect: () => setArmed(true) });
  }
  const cardRef = useRef<HTMLLIElement>(null);
  const focused = useStore(updatesStore, (st) => st.focus?.hostId === h.id);
  useEffect(() => {
    if (!focused) return;
    cardRef.current?.scrollIntoView({ block: "center" });
    clearFocus();
  }, [focused]);

  const connect = async () => {
    setConnecting(true);
    setConnectError(null);
    try {
      await connectSandbox(h.id);
    } catch (err) {
      setConnectError(errorText(err));
    } finally {
      setConnecting(false);
    }
  };

  const remove = async () => {
    setArmed(false);
    if (accountMachine && !isPairedHere) {
      try {
        await removeAccountMachine(client, accountMachine.id, h.id);
        toast(`Removed ${name} from your account`);
      } catch (err) {
        errorToast(errorText(err));
      }
    } else {
      const undo = forgetWithUndo(h.id, actionToastDuration + 500);
      if (undo) {
        toast(`Forgot ${name}`, {
          label: "Undo",
          onClick: () => {
            undo();
            void refreshRegistry();
          },
        });
      }
    }
    void refreshRegistry();
  };

  return (
    <li ref={cardRef} className="cx-m-card cx-m-machine" id={`fleet-card-${h.id}`} data-host={h.id}>
      <div className="cx-m-machine-head">
        <HealthDot health={health} labelled />
        {renaming ? (
          <NameEditor host={h.id} label={h.label} onDone={() => setRenaming(false)} />
        ) : isPairedHere ? (
          <button type="button" className="cx-m-name cx-m-name-btn" title="Rename" onClick={() => setRenaming(true)}>
            {name}
          </button>
        ) : (
          <span className="cx-m-name">{name}</span>
        )}
        <span className="cx-m-dim">{locationTag(h.kind, h.id, platform().phone)}</span>
        {connected ? <CompatBadge record={compat} /> : null}
        <span
          className="cx-m-status"
          data-health={health}
          title={compat ? `gateway ${compat.gateway_version ?? "unknown"}\nthis app ${compat.expected_gw_version ?? "unknown"}` : undefined}
        >
          {statusWord(health, lastSeen, now)}
        </span>
        <span className="cx-m-machine-right">
          {connected ? (
            <>
              <AgentsSummary host={h.id} />
              <TextButton size={26} onClick={() => requestFocus(h.id, true)}>
                Agents →
              </TextButton>
            </>
          ) : null}
          {armed ? (
            <TextButton size={28} className="cx-m-danger" onClick={() => void remove()}>
              Remove
            </TextButton>
          ) : null}
          {health !== "up" ? (
            <TextButton size={28} disabled={connecting} onClick={() => void connect()}>
              {connecting ? "Connecting…" : "Connect"}
            </TextButton>
          ) : null}
          {menu.length > 0 ? <ActionMenu label={`${name} options`} trigger={<IconDots />} items={menu} /> : null}
        </span>
      </div>
      {seen ? <p className="cx-m-dim">{seen}</p> : null}
      {h.id !== "local" && record?.needsSignIn && !connected && account.signedIn === false ? (
        <p className="cx-m-signin">
          <span className="cx-m-dim" title="The Palvenor relay carries traffic for signed-in accounts only">Sign in to connect</span>
          <TextButton size={26} variant="primary" disabled={signIn.busy} onClick={signIn.signIn}>
            {signIn.busy ? "Asking for a code…" : "Sign in"}
          </TextButton>
        </p>
      ) : null}
      {connected ? <KeepAwake host={h.id} /> : null}
      {connected && compat && label ? (
        <div className="cx-m-strip" data-blocked={label.blocked ? "" : undefined} title={comparisonText(compat)}>
          <span className="cx-m-strip-label">{label.text}</span>
          {label.detail ? <span className="cx-m-mono cx-m-dim">{label.detail}</span> : null}
          <FixPanel host={h.id} record={compat} />
        </div>
      ) : null}
      {connected && compat ? <SyncVersion host={h.id} record={compat} /> : null}
      <RunLogs host={h.id} now={now} />
      {connectError ? (
        <p className="cx-m-error" role="alert">
          {connectError}
        </p>
      ) : null}
    </li>
  );
}

export function MachinesPanel({ onSetup }: { onSetup?: (host: string) => void }) {
  const hosts = useHosts();
  const narrow = useNarrow();
  return (
    <section className="cx-m-panel" aria-labelledby="cx-m-machines">
      <div className="cx-m-section-head">
        <h2 id="cx-m-machines" className="cx-m-h2">
          Machines
        </h2>
        {narrow ? null : <span className="cx-m-dim">The machines Palvenor runs chats on.</span>}
      </div>
      {hosts.length === 0 ? <p className="cx-m-dim">No machines yet.</p> : null}
      <ul className="cx-m-list" aria-label="Machines">
        {hosts.map((h) => (
          <MachineCard key={h.id} h={h} onSetup={onSetup} />
        ))}
      </ul>
      <AddMachine />
      <LocalhostPorts />
    </section>
  );
}
