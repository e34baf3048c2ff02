// Install the gateway on a machine over SSH, then pair and connect it: used by the setup wizard
// and by Options → Machines where SSH install exists.
import { useEffect, useId, useRef, useState } from "react";
import { hostInstall } from "../bridge/commands";
import { errorText, needsInteractive } from "../gateway/model/errors";
import { LabelField } from "./LabelField";
import { savePairedMachine } from "./paired";
import { RelaySignInBanner } from "./RelaySignInBanner";
import type { PairedMachine } from "./model/pairing";
import { TextButton } from "../ui/buttons";
import { useSingleFlight } from "../ui/singleFlight";
import { toast } from "../ui/toasts";
import { installedMachine, installedToast, noAddressText, readInstallReply, sshTexts } from "./model/sshInstall";

const copiedMs = 1200;

function CopyCommand({ command }: { command: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = () => {
    void navigator.clipboard?.writeText(command).then(() => {
      setCopied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), copiedMs);
    }, () => {});
  };
  return (
    <span className="cx-form-line">
      <code className="cx-m-mono">{command}</code>
      <TextButton size={24} onClick={copy}>{copied ? "copied" : "copy"}</TextButton>
    </span>
  );
}

export function SshInstallForm({ inWizard = false, onAdded }: { inWizard?: boolean; onAdded: (m: PairedMachine) => void }) {
  const id = useId();
  const [alias, setAlias] = useState("");
  const [label, setLabel] = useState("");
  const [running, setRunning] = useState<string | null>(null);
  const [error, setError] = useState<{ message: string; alias: string; interactive: boolean } | null>(null);
  const typed = alias.trim();

  const install = useSingleFlight(async () => {
    if (typed === "") return;
    setRunning(typed);
    setError(null);
    try {
      const reply = readInstallReply(await hostInstall(typed));
      if (!reply) throw new Error(noAddressText);
      const entry = installedMachine(reply.addr, label);
      const saved = await savePairedMachine(entry);
      toast(installedToast(saved.label, reply.installed_binary));
      setAlias("");
      setLabel("");
      onAdded(saved);
    } catch (err) {
      setError({ message: errorText(err), alias: typed, interactive: needsInteractive(err) });
    } finally {
      setRunning(null);
    }
  });

  return (
    <form className="cx-m-form" aria-label="Install over SSH" onSubmit={(e) => {
        e.preventDefault();
        void install();
      }}>
      {inWizard ? <h3 className="cx-m-h3">{sshTexts.wizardTitle}</h3> : null}
      <p className="cx-m-dim">{inWizard ? sshTexts.wizardIntro : sshTexts.optionsIntro}</p>
      <RelaySignInBanner />
      <label className="cx-m-field" htmlFor={`${id}-alias`}>
        <span>SSH alias</span>
        <input
          id={`${id}-alias`}
          className="cx-m-input cx-m-mono"
          placeholder="my-box or user@host"
          autoCapitalize="off"
          autoCorrect="off"
          autoComplete="off"
          spellCheck={false}
          disabled={running !== null}
          value={alias}
          onChange={(e) => {
            setAlias(e.target.value);
            setError(null);
          }}
        />
      </label>
      <LabelField
        id={`${id}-label`}
        placeholder={typed !== "" ? typed : "Defaults to the alias"}
        disabled={running !== null}
        value={label}
        onChange={setLabel}
      />
      {running !== null ? (
        <p className="cx-m-dim cx-shimmer" role="status">{sshTexts.running}</p>
      ) : (
        <p className="cx-m-dim">
          Any host from <code>~/.ssh/config</code> works.
        </p>
      )}
      {error ? (
        <div role="alert">
          <p className="cx-m-error">{error.message}</p>
          {error.interactive ? (
            <>
              <p className="cx-m-dim">{sshTexts.interactive}</p>
              <CopyCommand command={`ssh ${error.alias}`} />
            </>
          ) : null}
        </div>
      ) : null}
      <div className="cx-m-actions">
        <TextButton size={28} variant="primary" type="submit" disabled={typed === "" || running !== null}>
          {running !== null ? `Installing on ${running}…` : "Install and connect"}
        </TextButton>
      </div>
    </form>
  );
}
