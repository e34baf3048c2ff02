// The Account section: sign-in with its device code, the signed-in user, the account's
// machines and the server (site and relay) settings.
import { useEffect, useState } from "react";
import * as Dialog from "@radix-ui/react-dialog";
import { useQueryClient } from "@tanstack/react-query";
import { accountMachineApprove } from "../bridge/commands";
import { openExternal } from "../bridge/links";
import { platform } from "../bridge/platform";
import { errorText } from "../gateway/model/errors";
import { TextButton } from "../ui/buttons";
import { Dot } from "../ui/indicators";
import { useFocusBackOnClose } from "../ui/focusReturn";
import { errorToast, toast } from "../ui/toasts";
import {
  linkMachine, removeAccountMachine, saveBackend, throttledAccountRefresh, useAccount, useAccountMachines, useBackend,
} from "./account";
import { useConnRecords, useNow, usePaired } from "./hooks";
import { useSystemStatus } from "./KeepAwake";
import {
  accountMachineStatus, accountMachineTip, countdownText, envVariable, hostOf, normaliseServerValue, sameSet, serverSummary, siteOf, sourceText, splitRelays,
  voiceMinutesText, type AccountStatus, type BackendView,
} from "./model/account";
import { formatCodeInput, isValidCode, codeOf, holdsForeignCodeCharacters, refusedCodeText } from "./model/pairing";
import { relativeTime } from "./model/texts";
import { useVoiceUsage } from "./voiceUsage";
import { utcMonthDay } from "./model/wav";
import "./machines.css";
import { queryKeys } from "../gateway/keys";

export function Countdown({ expiresAt }: { expiresAt: number }) {
  // Redrawn as each whole second to the expiry passes.
  const now = useNow(1000, expiresAt);
  return <span className="cx-m-dim">{countdownText(expiresAt, now)}</span>;
}

function LastChecked({ at }: { at: number }) {
  const now = useNow(30_000);
  return <>Last checked {relativeTime(at, now)}.</>;
}

function Row({ label, hint, children }: { label: React.ReactNode; hint?: React.ReactNode; children?: React.ReactNode }) {
  return (
    <div className="cx-m-row">
      <div className="cx-m-row-text">
        <div className="cx-m-row-label">{label}</div>
        {hint ? <div className="cx-m-row-hint">{hint}</div> : null}
      </div>
      <div className="cx-m-row-control">{children}</div>
    </div>
  );
}

function SignOutDialog({ open, onOpenChange, signOut }: { open: boolean; onOpenChange: (o: boolean) => void; signOut: () => Promise<unknown> }) {
  const [busy, setBusy] = useState(false);
  const focusBack = useFocusBackOnClose(open);
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="cx-scrim" />
        <Dialog.Content className="cx-dialog" onCloseAutoFocus={focusBack}>
          <Dialog.Title className="cx-m-h2">Sign out of Palvenor on this device?</Dialog.Title>
          <Dialog.Description className="cx-m-text">
            This device loses the machines it reaches through your account or the Palvenor relay.{" "}
            {platform().phone ? "Machines" : "This computer and machines"} paired over a self-hosted relay keep working.
          </Dialog.Description>
          <div className="cx-m-actions">
            <TextButton size={28} onClick={() => onOpenChange(false)}>Cancel</TextButton>
            <TextButton size={28} variant="primary" disabled={busy} onClick={() => {
              setBusy(true);
              signOut().then(() => onOpenChange(false), (err: unknown) => errorToast(errorText(err))).finally(() => setBusy(false));
            }}>
              {busy ? "Signing out…" : "Sign out"}
            </TextButton>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function StatusRows({ status, error }: { status: AccountStatus | undefined; error: unknown }) {
  const a = useAccount();
  const [signingOut, setSigningOut] = useState(false);
  if (error) return <Row label="Account unavailable" hint={errorText(error)} />;
  if (!status) return <Row label="Account" hint="Checking…" />;
  if (status.state === "signed_out") {
    return (
      <Row label="Not signed in" hint={status.reason ?? "Signing in lets this app reach machines over the Palvenor relay."}>
        <TextButton size={28} variant="primary" disabled={a.busy} onClick={a.signIn}>
          {a.busy ? "Asking for a code…" : "Sign in"}
        </TextButton>
      </Row>
    );
  }
  if (status.state === "signing_in") {
    const site = siteOf(status);
    return (
      <Row
        label={<span className="cx-m-code" aria-label="Sign-in code">{status.user_code}</span>}
        hint={`Confirm this code at ${site ? hostOf(site) : ""}/device`}
      >
        <Countdown expiresAt={status.expires_at_ms} />
        <TextButton size={28} onClick={() => void openExternal(status.verification_url)}>Open browser</TextButton>
        <TextButton size={28} disabled={a.busy} onClick={a.cancel}>Cancel</TextButton>
      </Row>
    );
  }
  const name = status.user.name.trim();
  return (
    <>
      <Row
        label={name !== "" ? name : status.user.email}
        hint={
          <>
            {name !== "" ? status.user.email : null}
            {!status.user.email_verified ? <span className="cx-chip-el cx-m-chip">unconfirmed</span> : null}
          </>
        }
      >
        <TextButton size={28} onClick={() => void openExternal(`${status.site_origin}/account`)}>Manage account</TextButton>
        <TextButton size={28} disabled={a.busy} onClick={() => setSigningOut(true)}>Sign out</TextButton>
      </Row>
      {status.last_error ? (
        <p className="cx-m-dim">
          Couldn't reach {hostOf(status.site_origin)}.{" "}
          {status.checked_at_ms == null ? "Not checked yet." : <LastChecked at={status.checked_at_ms} />}
        </p>
      ) : null}
      <VoiceRow />
      <SignOutDialog open={signingOut} onOpenChange={setSigningOut} signOut={a.signOut} />
    </>
  );
}

function VoiceRow() {
  const reply = useVoiceUsage().data;
  const u = reply?.enabled ? reply.usage : null;
  if (!u) return null;
  return (
    <Row label="Voice input">
      <span className="cx-m-dim" title={`Starts again on ${utcMonthDay(u.resets_at_ms)}`}>{voiceMinutesText(u.used_ms, u.minutes_limit)}</span>
    </Row>
  );
}

/** `card`: drawn in a card of its own, headed by where the code comes from. */
export function ApproveCodeForm({ onDone, card }: { onDone: () => void; card?: boolean }) {
  const client = useQueryClient();
  const [code, setCode] = useState("");
  const [error, setError] = useState<string | null>(null);
  // Kept until the code is whole or cleared: a dropped 1 is gone from the field the next key on.
  const [refused, setRefused] = useState(false);
  const [busy, setBusy] = useState(false);
  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (!isValidCode(code) || busy) return;
    setBusy(true);
    try {
      await accountMachineApprove(codeOf(code));
      void client.invalidateQueries({ queryKey: queryKeys.accountMachines() });
      toast("Machine added");
      onDone();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="cx-m-form" onSubmit={(e) => void submit(e)}>
      {card ? (
        <p className="cx-m-code-head">
          <span>Code shown on the machine</span>{" "}
          <span className="cx-m-dim" title="Run gw login on the machine to get one">from <code>gw login</code></span>
        </p>
      ) : null}
      <input
        className="cx-m-input cx-m-mono"
        aria-label="Code shown on the machine"
        placeholder="XXXX-XXXX"
        autoComplete="off"
        spellCheck={false}
        value={code}
        onChange={(e) => {
          const next = formatCodeInput(e.target.value);
          setCode(next);
          setRefused(holdsForeignCodeCharacters(e.target.value) || (refused && next !== "" && !isValidCode(next)));
          setError(null);
        }}
      />
      {error ? <p className="cx-m-error" role="alert">{error}</p> : refused ? <p className="cx-m-dim" role="status">{refusedCodeText}</p> : null}
      <div className="cx-m-actions">
        <TextButton size={28} onClick={onDone}>Cancel</TextButton>
        <TextButton size={28} variant="primary" type="submit" disabled={!isValidCode(code) || busy}>
          {busy ? "Approving…" : "Approve"}
        </TextButton>
      </div>
    </form>
  );
}

function AccountMachines() {
  const client = useQueryClient();
  const m = useAccountMachines();
  const paired = usePaired();
  const conn = useConnRecords();
  const connected = (hostId: string) => conn[hostId]?.connected === true;
  const now = useNow(30_000);
  const [armed, setArmed] = useState<string | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [linking, setLinking] = useState<string | null>(null);
  const [entering, setEntering] = useState(false);
  const focusBack = useFocusBackOnClose(entering);
  const ids = new Set(m.machines.map((x) => x.id));
  const unlinked: Array<{ hostId: string; label: string }> = [];
  if (m.loaded) {
    // Only a machine connected here can be linked.
    if (m.localEndpointId && !ids.has(m.localEndpointId) && connected("local")) unlinked.push({ hostId: "local", label: "This computer" });
    for (const p of paired) if (!ids.has(p.addr) && connected(p.id)) unlinked.push({ hostId: p.id, label: p.label });
  }
  const link = (hostId: string) => {
    setLinking(hostId);
    linkMachine(client, hostId).catch((err: unknown) => errorToast(errorText(err))).finally(() => setLinking(null));
  };
  return (
    <div className="cx-m-block">
      <div className="cx-m-section-head">
        <h3 className="cx-m-h3">Machines</h3>
        <TextButton size={26} title="Approve the code gw login printed on a server" onClick={() => setEntering(true)}>Enter a code</TextButton>
      </div>
      <ul className="cx-m-list" aria-label="Account machines">
        {m.machines.map((x) => (
          <li key={x.id} className="cx-m-row" title={accountMachineTip(x)}>
            <Dot color={x.online ? "var(--cx-green)" : "var(--cx-muted)"} label={x.online ? "Online" : "Offline"} />
            <div className="cx-m-row-text">
              <div className="cx-m-row-label">{x.label}</div>
              <div className="cx-m-row-hint">
                {x.id === m.localEndpointId ? "This computer" : accountMachineStatus(x, now)}
              </div>
            </div>
            <div className="cx-m-row-control cx-m-remove" data-keep={armed === x.id || removing === x.id ? "" : undefined}>
              {armed === x.id ? <TextButton size={26} onClick={() => setArmed(null)}>Keep</TextButton> : null}
              <TextButton size={26} disabled={removing !== null && removing !== x.id} className={armed === x.id ? "cx-m-danger" : undefined} onClick={() => {
                if (armed !== x.id) {
                  setArmed(x.id);
                  return;
                }
                setRemoving(x.id);
                removeAccountMachine(client, x.id, x.host_id).then(() => setArmed(null), (err: unknown) => errorToast(errorText(err))).finally(() => setRemoving(null));
              }}>
                {removing === x.id ? "Removing…" : armed === x.id ? "Remove from account" : "Remove"}
              </TextButton>
            </div>
          </li>
        ))}
        {unlinked.map((u) => (
          <li key={u.hostId} className="cx-m-row">
            <Dot color="var(--cx-muted)" />
            <div className="cx-m-row-text">
              <div className="cx-m-row-label">{u.label}</div>
              <div className="cx-m-row-hint">Not linked</div>
            </div>
            <div className="cx-m-row-control">
              <TextButton size={26} title="Link this machine to your account" disabled={linking !== null} onClick={() => link(u.hostId)}>
                {linking === u.hostId ? "Linking…" : "Link"}
              </TextButton>
            </div>
          </li>
        ))}
      </ul>
      {m.loaded && m.machines.length === 0 && unlinked.length === 0 ? (
        <p className="cx-m-dim">None yet. Run&nbsp;<code>gw login</code>&nbsp;on a server to add one.</p>
      ) : null}
      {m.error ? <p className="cx-m-error" title={m.error}>Couldn't refresh machines: {m.error}</p> : null}
      {m.linkError ? <p className="cx-m-error" title={m.linkError}>Couldn't link a machine: {m.linkError}</p> : null}
      <Dialog.Root open={entering} onOpenChange={setEntering}>
        <Dialog.Portal>
          <Dialog.Overlay className="cx-scrim" />
          <Dialog.Content className="cx-dialog" onCloseAutoFocus={focusBack}>
            <Dialog.Title className="cx-m-h2">Enter a code</Dialog.Title>
            <Dialog.Description className="cx-m-text">
              The code shown on the machine by <code>gw login</code>.
            </Dialog.Description>
            <ApproveCodeForm onDone={() => setEntering(false)} />
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </div>
  );
}

function ServerDialog({ view, open, onOpenChange, signedInSite }: { view: BackendView; open: boolean; onOpenChange: (o: boolean) => void; signedInSite: string | null }) {
  const client = useQueryClient();
  const [site, setSite] = useState(view.site_origin.value);
  const [relay, setRelay] = useState(view.relay_url.value);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The dialog goes with its row's state, so it gives the focus back to its opener itself.
  const focusBack = useFocusBackOnClose(open);
  const localStatus = useSystemStatus("local", platform().inShell && open, false);
  const siteEnv = view.site_origin.source === "env";
  const relayEnv = view.relay_url.source === "env";
  const newSite = normaliseServerValue(site, view.site_origin.fallback) ?? view.site_origin.fallback;
  const leaving = signedInSite !== null && newSite.replace(/\/+$/, "") !== signedInSite.replace(/\/+$/, "");
  const sys = localStatus.data;
  const gwRelays = sys?.p2p_relays ?? (sys?.p2p_relay ? [sys.p2p_relay] : []);
  const configured = splitRelays(view.relay_url.value);
  const run = (siteOrigin: string | null, relayUrl: string | null) => {
    setSaving(true);
    setError(null);
    saveBackend(client, siteOrigin, relayUrl).then(() => onOpenChange(false), (err: unknown) => setError(errorText(err))).finally(() => setSaving(false));
  };
  const edit = (fn: (v: string) => void) => (e: React.ChangeEvent<HTMLInputElement>) => {
    fn(e.target.value);
    setError(null);
  };
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="cx-scrim" />
        <Dialog.Content className="cx-dialog" onCloseAutoFocus={focusBack}>
          <Dialog.Title className="cx-m-h2">Server</Dialog.Title>
          <Dialog.Description className="cx-m-text">Where this app signs in, and the relay that needs the account.</Dialog.Description>
          <label className="cx-m-field">
            <span>Site URL</span>
            <input type="url" className="cx-m-input cx-m-mono" value={site} placeholder={view.site_origin.fallback} readOnly={siteEnv || saving}
              title={siteEnv ? `Set by ${envVariable.site}` : undefined} onChange={edit(setSite)} />
          </label>
          <label className="cx-m-field">
            <span>Relay URL</span>
            <input className="cx-m-input cx-m-mono" value={relay} placeholder={view.relay_url.fallback} readOnly={relayEnv || saving}
              title={relayEnv ? `Set by ${envVariable.relay}` : "Several: separate with commas"} onChange={edit(setRelay)} />
          </label>
          {leaving ? <p className="cx-m-dim">Saving signs this device out of {hostOf(signedInSite)}.</p> : null}
          {gwRelays.length > 0 && !sameSet(gwRelays, configured) ? (
            <p className="cx-m-dim" title={`Machines paired with it keep that relay. To move it: gw p2p --relay-url ${view.relay_url.value}`}>
              This machine's gateway stays on {gwRelays.map(hostOf).join(", ")}.
            </p>
          ) : null}
          {error ? <p className="cx-m-error" role="alert">{error}</p> : null}
          <div className="cx-m-actions">
            <TextButton size={28} disabled={saving || (view.site_origin.source !== "saved" && view.relay_url.source !== "saved")}
              title={`${view.site_origin.fallback} and ${view.relay_url.fallback}`} onClick={() => run(null, null)}>
              Reset to default
            </TextButton>
            <TextButton size={28} onClick={() => onOpenChange(false)}>Cancel</TextButton>
            <TextButton size={28} variant="primary" disabled={saving} onClick={() =>
              run(normaliseServerValue(site, view.site_origin.fallback), normaliseServerValue(relay, view.relay_url.fallback))}>
              {saving ? "Saving…" : "Save"}
            </TextButton>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function ServerRow({ signedInSite }: { signedInSite: string | null }) {
  const { view, error } = useBackend();
  const [open, setOpen] = useState(false);
  const envVar = view?.site_origin.source === "env" ? envVariable.site : view?.relay_url.source === "env" ? envVariable.relay : null;
  const tip = view
    ? `Site ${view.site_origin.value} (${sourceText(view.site_origin.source, "site")})\nRelay ${view.relay_url.value} (${sourceText(view.relay_url.source, "relay")})`
    : undefined;
  return (
    <>
      <Row label="Server" hint={error ? <span className="cx-m-error">{errorText(error)}</span> : view ? <span title={tip}>{serverSummary(view)}</span> : null}>
        <TextButton size={28} disabled={!view || envVar !== null} title={envVar ? `Set by ${envVar}` : undefined} onClick={() => setOpen(true)}>
          Change
        </TextButton>
      </Row>
      {view && open ? <ServerDialog view={view} open={open} onOpenChange={setOpen} signedInSite={signedInSite} /> : null}
    </>
  );
}

export function AccountSection() {
  const { status, error } = useAccount();
  useEffect(() => {
    throttledAccountRefresh();
    const onFocus = () => throttledAccountRefresh();
    const onVisible = () => {
      if (document.visibilityState === "visible") throttledAccountRefresh();
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, []);
  return (
    <section className="cx-m-panel" aria-labelledby="cx-m-account">
      <h2 id="cx-m-account" className="cx-m-h2">Account</h2>
      <StatusRows status={status} error={error} />
      {status?.state === "signed_in" ? <AccountMachines /> : null}
      <ServerRow signedInSite={status?.state === "signed_in" ? status.site_origin : null} />
    </section>
  );
}

/** The full-window Account screen's body. */
export function AccountScreen() {
  return (
    <div className="cx-m-column">
      <AccountSection />
    </div>
  );
}
