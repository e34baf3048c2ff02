// The controls that bring a machine's gateway to the version this app expects.
import { useState } from "react";
import { platform } from "../bridge/platform";
import { errorText } from "../gateway/model/errors";
import { TextButton } from "../ui/buttons";
import { errorToast, toast } from "../ui/toasts";
import { checkNow, updateAppTexts } from "./appUpdates";
import { useHostUpdate } from "./hooks";
import { sendAppGateway, updateFromRelease, updateThisGateway } from "./updates";
import { releaseServer } from "./releaseServer";
import { fixPlan, progressText, type CompatRecord, type Plan } from "./model/versions";

function Commands({ commands }: { commands: string[] }) {
  const [copied, setCopied] = useState<Record<number, string>>({});
  const copy = (i: number, c: string) =>
    navigator.clipboard.writeText(c).then(
      () => setCopied((m) => ({ ...m, [i]: "Copied" })),
      () => setCopied((m) => ({ ...m, [i]: "Couldn't copy — select the command instead" })),
    );
  return (
    <div className="cx-m-commands">
      {commands.length > 1 ? <p className="cx-m-dim">Run on that machine, in order:</p> : null}
      <ol>
        {commands.map((c, i) => (
          <li key={c}>
            <code className="cx-m-mono">{c}</code>
            <TextButton size={24} onClick={() => void copy(i, c)}>
              {copied[i] ?? "Copy"}
            </TextButton>
          </li>
        ))}
      </ol>
    </div>
  );
}

function UpdateAppButton() {
  const [busy, setBusy] = useState(false);
  return (
    <TextButton size={28} disabled={busy} onClick={() => {
      setBusy(true);
      void checkNow().then((r) => {
        setBusy(false);
        if (r === "error") errorToast(updateAppTexts.error);
        else toast(updateAppTexts[r]);
      });
    }}>
      {busy ? "Checking…" : "Update app"}
    </TextButton>
  );
}

export function FixPanel({ host, record }: { host: string; record: CompatRecord }) {
  const u = useHostUpdate(host);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const plan: Plan = fixPlan(record, host === "local", releaseServer, !u?.commandsOnly);
  const shown: Plan = u?.commandsOnly && (plan.kind === "push-gw" || plan.kind === "update-remote") ? plan.fallback : plan;
  const progress = progressText(u?.sending ?? undefined, u?.pending ?? undefined);

  const act = async (fn: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await fn();
    } catch (err) {
      const text = errorText(err);
      setError(text);
      errorToast(text);
    } finally {
      setBusy(false);
    }
  };

  switch (shown.kind) {
    case "push-gw":
    case "update-remote":
      if (progress) return <p className="cx-m-dim">{progress}</p>;
      return (
        <div>
          <TextButton size={28} disabled={busy} onClick={() => void act(async () => {
            const version = shown.version ?? "";
            const state = shown.kind === "push-gw" ? await sendAppGateway(host, version, false, true) : await updateFromRelease(host, version);
            if (state === "current") toast(`Gateway is already ${version}`);
            else if (state === "started") toast(`Updating gateway to ${version}…`);
          })}>
            {busy ? "Updating gateway…" : "Update gateway"}
          </TextButton>
          {error ? <p className="cx-m-error">{error}</p> : null}
        </div>
      );
    case "update-gateway":
      return (
        <div>
          <TextButton size={28} disabled={busy} onClick={() => void act(async () => {
            toast(await updateThisGateway());
          })}>
            {busy ? "Updating gateway…" : "Update gateway"}
          </TextButton>
          {error ? <p className="cx-m-error">{error}</p> : null}
        </div>
      );
    case "update-app":
      return platform().inShell ? <UpdateAppButton /> : <p className="cx-m-dim">Install a newer Palvenor on this device.</p>;
    case "remote-manual":
      return <p className="cx-m-dim">{shown.note}</p>;
    case "remote-cmd":
    case "remote-install":
      return <Commands commands={shown.commands} />;
  }
}
