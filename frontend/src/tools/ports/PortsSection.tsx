// The chat details panel's "Ports" section for a machine whose ports are forwarded here: the
// ports this chat's agent listens on and the forwards, each with its status, its address and
// its actions, a form to forward a port by hand, and the other chats' forwards folded away.
// Loaded only where the native side forwards ports.
import { useRef, useState, type KeyboardEvent } from "react";
import { useStore } from "zustand";
import { openExternal } from "../../bridge/links";
import { portsStore } from "./portsRuntime";
import { errorText } from "../../gateway/model/errors";
import { useHosts } from "../../machines";
import { labelOfHost } from "../../machines/model";
import { platform } from "../../bridge/platform";
import { portPrefsStore } from "../../stores/portPrefs";
import { openPreview } from "../preview/previewTarget";
import { IconDots } from "../../theme/icons";
import { Confirm } from "../../ui/Confirm";
import { LinkButton, TextButton } from "../../ui/buttons";
import { Dot } from "../../ui/indicators";
import { ActionMenu, type MenuAction } from "../../ui/menu";
import { errorToast, toast } from "../../ui/toasts";
import { Section } from "../../ui/Section";
import { changeLocalPort, claim, forwarderStore, forwardPort, neverForward, stopForwarding } from "./forwarder";
import { forwardKey, type Holder } from "./model/forwards";
import { holderText, portRows, rowStatus, rowUrl, typedPort, type PortRow, type Tone } from "./model/rows";
import "./ports.css";

const toneColour: Record<Tone, string> = { green: "var(--cx-green)", orange: "var(--cx-orange)", red: "var(--cx-red)", muted: "var(--cx-muted)" };

const act = (what: Promise<unknown>) => void what.catch((err: unknown) => errorToast(errorText(err)));

export default function PortsSection({ hostId, sessionId }: { hostId: string; sessionId: string }) {
  const entry = useStore(portsStore, (s) => s.entries[hostId]);
  const forwardsById = useStore(forwarderStore, (s) => s.forwards);
  const stoppedHere = useStore(forwarderStore, (s) => s.stopped[hostId]);
  const holders = useStore(forwarderStore, (s) => s.holders);
  const busy = useStore(forwarderStore, (s) => s.busy);
  const hosts = useHosts();
  const ignored = useStore(portPrefsStore, (s) => s.ignored[hostId]) ?? [];
  const [forming, setForming] = useState(false);
  const [othersOpen, setOthersOpen] = useState(false);
  const formLink = useRef<HTMLButtonElement | null>(null);
  if (entry?.mode !== "forward") return null;
  const all = Object.values(forwardsById);
  const forwards = all.filter((f) => f.hostId === hostId);
  const rows = portRows({
    ports: entry.ports,
    forwards,
    allForwards: all,
    stopped: new Set(Object.keys(stoppedHere ?? {}).map(Number)),
    holders,
  });
  const shown = rows.filter((r) => r.forward !== null || r.info?.reachable === true);
  const mine = shown.filter((r) => r.sessionId === sessionId);
  const others = shown.filter((r) => r.sessionId !== sessionId && r.forward !== null);
  const name = labelOfHost(hostId, hosts);
  const closeForm = () => {
    setForming(false);
    requestAnimationFrame(() => formLink.current?.focus());
  };
  const openForm = (
    <LinkButton ref={formLink} onClick={() => setForming(true)}>
      Forward a port…
    </LinkButton>
  );
  if (mine.length === 0 && others.length === 0 && !forming && !entry.error) return <div className="cx-ports-bottom">{openForm}</div>;
  const row = (r: PortRow) => <PortRowView key={r.remote} hostId={hostId} sessionId={sessionId} row={r} ignored={ignored} busy={busy.has(forwardKey(hostId, r.remote))} own={r.sessionId === sessionId} />;
  return (
    <Section title="Ports" extra={forming ? null : openForm}>
      {entry.error ? <p className="cx-m-error" role="alert">{entry.error}</p> : null}
      {forming ? <ForwardForm hostId={hostId} onDone={closeForm} /> : null}
      {mine.length > 0 ? <ul className="cx-ports-rows" aria-label="Ports of this chat">{mine.map(row)}</ul> : others.length > 0 ? <p className="cx-det-note">Nothing from this chat is listening.</p> : null}
      {others.length > 0 ? (
        <>
          <button type="button" className="cx-det-more" aria-expanded={othersOpen} onClick={() => setOthersOpen(!othersOpen)}>
            {`Other forwards from ${name}`} <span className="cx-det-dim">{others.length}</span>
          </button>
          {othersOpen ? <ul className="cx-ports-rows" aria-label={`Other forwards from ${name}`}>{others.map(row)}</ul> : null}
        </>
      ) : null}
    </Section>
  );
}

function rowTip(r: PortRow): string {
  const lines = [`:${r.remote} is the port on the machine`];
  const what = [...new Set([r.info?.process, r.info?.command].filter((x): x is string => !!x))].join(" · ");
  if (what) lines.push(what);
  if (r.info?.cwd) lines.push(r.info.cwd);
  if (r.forward?.origin === "manual") lines.push("forwarded by hand");
  if (r.forward) lines.push(`${r.forward.connections} ${r.forward.connections === 1 ? "connection" : "connections"}`);
  return lines.join("\n");
}

function PortRowView({ hostId, sessionId, row, ignored, busy, own }: { hostId: string; sessionId: string; row: PortRow; ignored: readonly number[]; busy: boolean; own: boolean }) {
  const [claiming, setClaiming] = useState<Holder | null>(null);
  const [claimBusy, setClaimBusy] = useState(false);
  const [editing, setEditing] = useState(false);
  const status = rowStatus(row, "forward", ignored);
  const url = rowUrl(row, "forward");
  const f = row.forward;
  const holder = f?.blockedBy ?? f?.shadowedBy ?? null;
  const forwardable = !f && row.info?.reachable === true;
  const forwardLabel = busy ? "Forwarding…" : row.stopped ? "Forward again" : "Forward";
  const copy = (u: string) =>
    navigator.clipboard.writeText(u).then(
      () => toast(`Copied ${u}`),
      () => errorToast("Couldn't copy to the clipboard"),
    );
  const items: MenuAction[] = [];
  if (url) items.push({ label: "Open in browser", onSelect: () => void openExternal(url) }, { label: "Copy URL", onSelect: () => void copy(url) });
  if (f?.swappable && f.state !== "error") items.push({ label: `Use localhost:${row.remote}`, onSelect: () => act(changeLocalPort(hostId, row.remote, row.remote)) });
  if (f && f.id !== "") items.push({ label: "Change local port…", onSelect: () => setEditing(true) });
  if (forwardable) items.push({ label: row.stopped ? "Forward again" : "Forward", onSelect: () => act(forwardPort(hostId, row.remote)), disabled: busy });
  if (!own) items.push({ label: "Never forward from this machine", onSelect: () => act(neverForward(hostId, row.remote)) });
  if (f) items.push({ label: "Stop forwarding", danger: true, separatorBefore: true, onSelect: () => act(stopForwarding(hostId, row.remote)) });
  const address = f ? `localhost:${f.local}` : `:${row.remote}`;
  return (
    <li className="cx-ports-row" title={rowTip(row)}>
      <Dot color={toneColour[status.tone]} />
      {url ? (
        <button type="button" className="cx-det-link cx-mono" onClick={() => void openExternal(url)}>{address}</button>
      ) : (
        <span className="cx-mono">{address}</span>
      )}
      {f ? <span className="cx-det-dim cx-mono">{`→ :${row.remote}`}</span> : null}
      {editing ? (
        <LocalPortEditor remote={row.remote} current={f?.local ?? row.remote} onDone={(port) => {
          setEditing(false);
          if (port !== null) act(changeLocalPort(hostId, row.remote, port));
        }} />
      ) : holder ? null : status.text ? (
        <span className={`cx-ports-status cx-ports-${status.tone}`} title={status.detail ?? undefined}>{status.text}</span>
      ) : null}
      <span className="cx-ports-actions">
        {holder && !editing ? (
          <TextButton size={24} disabled={claimBusy} title={status.detail ?? undefined} onClick={() => setClaiming(holder)}>{claimBusy ? "Claiming…" : "Claim"}</TextButton>
        ) : null}
        {forwardable ? <TextButton size={24} disabled={busy} onClick={() => act(forwardPort(hostId, row.remote))}>{forwardLabel}</TextButton> : null}
        {url && platform().otherDesktopShell ? <TextButton size={24} onClick={() => openPreview({ hostId, sessionId, url })}>Preview</TextButton> : null}
        {items.length > 0 ? <ActionMenu label={`Port ${row.remote} options`} tooltip={`Port ${row.remote} options`} trigger={<IconDots />} items={items} /> : null}
      </span>
      {claiming ? (
        <Confirm
          title={`Stop ${holderText(claiming)}?`}
          body={
            <>
              <p>{`${status.detail ?? ""}. Claim stops it and forwards localhost:${claiming.port} to :${row.remote} on the machine.`}</p>
              {claiming.command && claiming.command !== claiming.process ? <p className="cx-mono">{claiming.command}</p> : null}
            </>
          }
          action={`Stop ${claiming.process || "it"} and claim`}
          danger
          onCancel={() => setClaiming(null)}
          onConfirm={() => {
            const h = claiming;
            setClaiming(null);
            setClaimBusy(true);
            act(claim(hostId, row.remote, h).finally(() => setClaimBusy(false)));
          }}
        />
      ) : null}
    </li>
  );
}

function LocalPortEditor({ remote, current, onDone }: { remote: number; current: number; onDone: (port: number | null) => void }) {
  const [text, setText] = useState(String(current));
  const key = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      const port = typedPort(text);
      if (port !== null && port !== current) onDone(port);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onDone(null);
    }
  };
  return (
    <label className="cx-ports-edit">
      <span className="cx-mono">localhost:</span>
      <input
        className="cx-m-input cx-mono"
        aria-label={`Local port for ${remote}`}
        inputMode="numeric"
        autoFocus
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={key}
        onBlur={() => onDone(null)}
      />
    </label>
  );
}

function ForwardForm({ hostId, onDone }: { hostId: string; onDone: () => void }) {
  const [remote, setRemote] = useState("");
  const [local, setLocal] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const remotePort = typedPort(remote);
  const localPort = local.trim() === "" ? null : typedPort(local);
  const valid = remotePort !== null && (local.trim() === "" || localPort !== null);
  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    if (!valid || busy) return;
    setBusy(true);
    setError(null);
    forwardPort(hostId, remotePort, localPort ?? undefined).then(onDone, (err: unknown) => {
      setError(errorText(err));
      setBusy(false);
    });
  };
  return (
    <form
      className="cx-ports-form"
      aria-label="Forward a port"
      onSubmit={submit}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          onDone();
        }
      }}
    >
      <label className="cx-m-field">
        <span>Remote port</span>
        <input className="cx-m-input cx-mono" inputMode="numeric" autoFocus value={remote} onChange={(e) => setRemote(e.target.value)} />
      </label>
      <label className="cx-m-field">
        <span>Local port</span>
        <input className="cx-m-input cx-mono" inputMode="numeric" placeholder={remotePort !== null ? String(remotePort) : "same"} value={local} onChange={(e) => setLocal(e.target.value)} />
      </label>
      {error ? <p className="cx-m-error" role="alert">{error}</p> : null}
      <div className="cx-m-actions">
        <TextButton size={26} onClick={onDone}>Cancel</TextButton>
        <TextButton size={26} variant="primary" type="submit" disabled={!valid || busy}>{busy ? "Forwarding…" : "Forward"}</TextButton>
      </div>
    </form>
  );
}
