// Options → Machines: "Add a machine", by the account (in the app), over SSH (where it runs) or
// with a pairing string. A request to open it (Options opened with the "add" intent) opens it
// once per request and brings it into view.
import { useEffect, useRef, useState } from "react";
import { useStore } from "zustand";
import { platform } from "../bridge/platform";
import { navStore } from "../navigation/store";
import { Choice } from "../ui/kit";
import { addMachineSubtitle, addModeLabels, addModes, type AddMode } from "./model/sshInstall";
import { SshInstallForm } from "./SshInstallForm";
import { TextButton } from "../ui/buttons";
import { useAccount } from "./account";
import { ApproveCodeForm } from "./AccountSection";
import { useNow } from "./hooks";
import { countdownText } from "./model/account";
import { PairingForm } from "./PairingForm";
import { connectSandbox, refreshRegistry } from "./registry";

function AccountMode({ onDone }: { onDone: () => void }) {
  const a = useAccount();
  const now = useNow(1000);
  const s = a.status;
  if (s?.state === "signed_in") {
    return (
      <>
        <p className="cx-m-dim" title={`Signed in as ${s.user.email}`}>Machines signed in to your account appear above.</p>
        <ApproveCodeForm onDone={onDone} card />
      </>
    );
  }
  if (s?.state === "signing_in") {
    return <p className="cx-m-dim">Confirm the code in the browser {countdownText(s.expires_at_ms, now)}</p>;
  }
  return (
    <div className="cx-form-line">
      <span className="cx-m-dim">Sign in to add your account's machines</span>
      <TextButton size={26} variant="primary" disabled={a.busy} onClick={a.signIn}>
        {a.busy ? "Asking for a code…" : "Sign in"}
      </TextButton>
    </div>
  );
}

export function AddMachine() {
  const modes = addModes(platform());
  const [open, setOpen] = useState(false);
  const [mode, setMode] = useState<AddMode>(modes[0] ?? "pairing");
  const box = useRef<HTMLDivElement>(null);
  const target = useStore(navStore, (s) => s.optionsTarget);
  const served = useRef<number | null>(null);
  useEffect(() => {
    if (target?.intent !== "add" || served.current === target.nonce) return;
    served.current = target.nonce;
    setOpen(true);
  }, [target]);
  useEffect(() => {
    if (open && served.current !== null) box.current?.scrollIntoView?.({ block: "center" });
  }, [open]);
  const done = () => {
    setOpen(false);
    void refreshRegistry();
  };
  // A new machine is connected once it is saved.
  const added = (m: { id: string }) => {
    done();
    void connectSandbox(m.id).catch(() => {});
  };
  if (!open) {
    return (
      <div className="cx-form-line">
        <TextButton size={28} onClick={() => setOpen(true)}>
          Add a machine
        </TextButton>
        <span className="cx-m-dim">{addMachineSubtitle(modes)}</span>
      </div>
    );
  }
  return (
    <div className="cx-m-card" ref={box}>
      <div className="cx-m-section-head">
        <h3 className="cx-m-h3">Add a machine</h3>
        <TextButton size={26} onClick={() => setOpen(false)}>
          Close
        </TextButton>
      </div>
      {modes.length > 1 ? (
        <Choice label="How to add it" value={mode} options={modes.map((m) => ({ value: m, label: addModeLabels[m] }))} onChange={setMode} />
      ) : null}
      {mode === "account" ? <AccountMode onDone={done} /> : null}
      {mode === "ssh" ? <SshInstallForm onAdded={added} /> : null}
      {mode === "pairing" ? <PairingForm onAdded={added} offerSignIn /> : null}
    </div>
  );
}
