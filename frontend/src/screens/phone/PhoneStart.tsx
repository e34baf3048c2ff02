// The phone's start screen, shown in place of the shell while no machine is paired here: sign in
// to reach the account's machines, open one of them, approve a new one's code, or pair one by
// its pairing string. Loaded only on phones.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { openExternal } from "../../bridge/links";
import { platform } from "../../bridge/platform";
import { errorText } from "../../gateway/model/errors";
import { goNewChat } from "../../navigation/store";
import { keys } from "../../storage/keys";
import { readFlag, writeFlag } from "../../storage/records";
import { useSettings } from "../../ui/hooks";
import { Switch } from "../../ui/kit";
import { useNotificationSwitch } from "../options/notificationSwitch";
import { IconLoader } from "../../theme/icons";
import { LinkButton, TextButton } from "../../ui/buttons";
import { Dot } from "../../ui/indicators";
import { ToastHost } from "../../ui/toasts";
import { useAccount, useAccountMachines, useAccountStatus } from "../../machines";
import { ApproveCodeForm, Countdown } from "../../machines/AccountSection";
import { usePaired, useSharedNow } from "../../machines";
import { accountMachineStatus, accountMachineTip } from "../../machines/model";
import { shortEmail, startScreenFor, type StartScreen } from "../../machines/model";
import { PairingForm } from "../../machines";
import { connectGateway, connectSandbox, waitForHost } from "../../machines";
import "./phone.css";

/** Whether an account machine was opened from the start screen: kept in storage, followed here. */
function useMachineOpened(signedOut: boolean): [boolean, () => void] {
  const [opened, setOpened] = useState(() => readFlag(keys.accountMachineOpened));
  // Signing out clears the flag in storage (the account events); the screen follows it.
  if (signedOut && opened) setOpened(false);
  return [opened, () => {
    writeFlag(keys.accountMachineOpened, true);
    setOpened(true);
  }];
}

/** The start screen while the rule names one, else `children` (the wizard or the shell). */
export function PhoneStartGate({ children }: { children: ReactNode }) {
  const { status, error, inShell } = useAccountStatus();
  const paired = usePaired();
  const [opened, markOpened] = useMachineOpened(status?.state === "signed_out");
  const screen = startScreenFor({
    phone: platform().phone,
    pairedCount: paired.length,
    accountFeatures: inShell,
    accountState: status?.state,
    accountFailed: error != null,
    machineOpened: opened,
  });
  if (screen === null) return <>{children}</>;
  return (
    <div className="cx-app-shell">
      <PhoneStart screen={screen} onMachineOpened={markOpened} />
      <ToastHost />
    </div>
  );
}

function PhoneStart({ screen, onMachineOpened }: { screen: StartScreen; onMachineOpened: () => void }) {
  // "Use a pairing string" leads from the sign-in or machines screen to the pairing form.
  const [pairing, setPairing] = useState(false);
  const pairLink = useRef<HTMLButtonElement | null>(null);
  const showPairing = screen === "pairing" || pairing;
  const leavePairing = () => {
    setPairing(false);
    requestAnimationFrame(() => pairLink.current?.focus());
  };
  return (
    <main className="cx-phone-start" aria-labelledby="cx-phone-start-title">
      <h1 id="cx-phone-start-title" className="cx-phone-title">Palvenor</h1>
      {showPairing ? (
        <PairingStart onCancel={screen === "pairing" ? undefined : leavePairing} />
      ) : screen === "loading" ? (
        <div className="cx-phone-card" data-testid="start-loading" aria-busy="true" />
      ) : screen === "sign-in" ? (
        <SignInStart onPairing={() => setPairing(true)} pairLink={pairLink} />
      ) : (
        <MachinesStart onPairing={() => setPairing(true)} pairLink={pairLink} onOpened={onMachineOpened} />
      )}
    </main>
  );
}

/** Puts the focus in the first field of what it wraps as that appears. */
function FocusFirstField({ children }: { children: ReactNode }) {
  const root = useRef<HTMLDivElement | null>(null);
  useEffect(() => root.current?.querySelector<HTMLElement>("input, textarea")?.focus(), []);
  return <div ref={root}>{children}</div>;
}

function PairingStart({ onCancel }: { onCancel?: () => void }) {
  return (
    <FocusFirstField>
      <PairingForm
        card
        onCancel={onCancel}
        onAdded={(m) => {
          // Pairing ends the start screen: the new machine connects and a new chat opens.
          connectGateway(m.id);
          goNewChat();
        }}
      />
      <p className="cx-phone-hint">
        Run <code>gw p2p</code> on the machine and paste what it prints.
      </p>
    </FocusFirstField>
  );
}

type LinkRef = React.RefObject<HTMLButtonElement | null>;

function SignInStart({ onPairing, pairLink }: { onPairing: () => void; pairLink: LinkRef }) {
  const a = useAccount({ signInErrorShown: true });
  const s = a.status;
  return (
    <div className="cx-phone-card">
      {s?.state === "signing_in" ? (
        <>
          <p>Confirm this code in the browser</p>
          <p className="cx-m-code" aria-label="Sign-in code">{s.user_code}</p>
          <Countdown expiresAt={s.expires_at_ms} />
          <div className="cx-m-actions">
            <TextButton size={28} onClick={() => void openExternal(s.verification_url)}>Open browser</TextButton>
            <TextButton size={28} disabled={a.busy} onClick={a.cancel}>Cancel</TextButton>
          </div>
        </>
      ) : (
        <>
          <p>Sign in to reach your machines.</p>
          {s?.state === "signed_out" && s.reason ? <p className="cx-m-dim">{s.reason}</p> : null}
          <TextButton size={30} variant="primary" disabled={a.busy || s === undefined} onClick={a.signIn}>
            {a.busy ? "Signing in…" : "Sign in"}
          </TextButton>
          {a.signInError ? <p className="cx-m-error" role="alert">{errorText(a.signInError)}</p> : null}
        </>
      )}
      <LinkButton ref={pairLink} onClick={onPairing}>Use a pairing string</LinkButton>
    </div>
  );
}

function MachinesStart({ onPairing, pairLink, onOpened }: { onPairing: () => void; pairLink: LinkRef; onOpened: () => void }) {
  const { status } = useAccountStatus();
  const m = useAccountMachines();
  const now = useSharedNow(30_000);
  const [connecting, setConnecting] = useState<string | null>(null);
  const [failures, setFailures] = useState<Record<string, string>>({});
  const [approving, setApproving] = useState(false);
  const codeLink = useRef<HTMLButtonElement | null>(null);
  const email = status?.state === "signed_in" ? status.user.email : "";
  const open = (id: string, hostId: string) => {
    setConnecting(id);
    setFailures(({ [id]: _, ...rest }) => rest);
    waitForHost(hostId, () => connectSandbox(hostId)).then(
      () => {
        onOpened();
        goNewChat();
      },
      (err: unknown) => {
        setFailures((f) => ({ ...f, [id]: errorText(err) }));
        setConnecting(null);
      },
    );
  };
  return (
    <div className="cx-phone-card">
      <p className="cx-phone-email" title={`Signed in as ${email}`}>{shortEmail(email)}</p>
      {!m.loaded && !m.error ? <p className="cx-m-dim" role="status">Loading machines</p> : null}
      {m.machines.length > 0 ? (
        <ul className="cx-phone-machines" aria-label="Your machines">
          {m.machines.map((x) => {
            const busy = connecting === x.id;
            const line = failures[x.id] ?? (busy ? "Connecting…" : accountMachineStatus(x, now));
            return (
              <li key={x.id}>
                <button type="button" className="cx-phone-machine" title={accountMachineTip(x)} disabled={connecting !== null && !busy} aria-busy={busy || undefined} onClick={() => !busy && open(x.id, x.host_id)}>
                  {busy ? <IconLoader size={12} className="cx-spin" aria-label="Connecting" /> : <Dot color={x.online ? "var(--cx-green)" : "var(--cx-muted)"} label={x.online ? "Online" : "Offline"} />}
                  <span className="cx-phone-machine-label">{x.label}</span>
                  {line ? <span className={failures[x.id] ? "cx-m-error" : "cx-m-dim"}>{line}</span> : null}
                </button>
              </li>
            );
          })}
        </ul>
      ) : null}
      <NotificationRow />
      {m.loaded && m.machines.length === 0 ? (
        <p className="cx-m-dim">
          No machines yet. Sign in to Palvenor on one, or run <code>gw login</code> there.
        </p>
      ) : null}
      {m.error ? <p className="cx-m-error" title={m.error}>Couldn't refresh machines: {m.error}</p> : null}
      {approving ? (
        <FocusFirstField>
          <ApproveCodeForm
            card
            onDone={() => {
              setApproving(false);
              requestAnimationFrame(() => codeLink.current?.focus());
            }}
          />
        </FocusFirstField>
      ) : (
        <div className="cx-phone-links">
          <LinkButton ref={codeLink} onClick={() => setApproving(true)}>Enter a code</LinkButton>
          <LinkButton ref={pairLink} onClick={onPairing}>Use a pairing string</LinkButton>
        </div>
      )}
    </div>
  );
}

function NotificationRow() {
  const s = useSettings();
  const n = useNotificationSwitch();
  return (
    <div className="cx-phone-row">
      <div>
        <div>Notifications</div>
        <div className="cx-m-dim" role={n.line ? "status" : undefined}>
          {n.line || "When a chat you're not viewing needs attention, finishes, or fails."}
        </div>
      </div>
      <Switch label="Notifications" checked={s.notificationsEnabled} disabled={n.busy} onChange={n.enable} />
    </div>
  );
}
