// A machine's compatibility badge, the "Sync version" control that reinstalls this app's
// gateway on it, and the log of a failed provision or update run.
import { errorText } from "../gateway/model/errors";
import { TwoStepButton } from "../ui/twoStep";
import { errorToast, toast } from "../ui/toasts";
import { TextButton } from "../ui/buttons";
import { useHostUpdate } from "./hooks";
import { sendAppGateway, setSyncNote } from "./updates";
import { compatBadge, platformCheck, runLogLines, syncLabels, versionText, type CompatRecord } from "./model/versions";

export function CompatBadge({ record }: { record: CompatRecord | null }) {
  const b = compatBadge(record);
  if (!b) return null;
  return (
    <span className="cx-m-pill" data-red={b.red ? "" : undefined} title={b.hover}>
      {b.text}
    </span>
  );
}

export function SyncVersion({ host, record, showNote = true }: {
  host: string;
  record: CompatRecord;
  /** Off where the caller shows the machine's progress or note under the control itself. */
  showNote?: boolean;
}) {
  const u = useHostUpdate(host);
  const labels = syncLabels(record);
  if (!labels) return null;
  const version = record.expected_gw_version!;
  const confirm = async () => {
    const refusal = platformCheck(record);
    setSyncNote(host, refusal);
    if (refusal) return;
    try {
      const state = await sendAppGateway(host, version, false, true);
      if (state === "started") toast(`Installing gateway ${versionText(version)}…`);
      else if (state === "current") toast(`Already on gateway ${versionText(version)}`);
    } catch (err) {
      const text = errorText(err);
      setSyncNote(host, text);
      errorToast(text);
    }
  };
  return (
    <span className="cx-m-sync">
      <TwoStepButton
        idle="Sync version"
        armed={labels.armed}
        busy="Syncing…"
        busyNow={!!u?.sending || !!u?.pending}
        title={labels.hover}
        onConfirm={() => void confirm()}
      />
      {showNote && u?.syncNote ? <span className="cx-m-error">{u.syncNote}</span> : null}
    </span>
  );
}

export function RunLog({ notice, detail, tail, logPath, onDismiss }: {
  notice: string;
  detail?: string | null;
  tail: readonly string[];
  logPath?: string | null;
  onDismiss?: () => void;
}) {
  return (
    <div className="cx-m-runlog" role="group" aria-label="Run log">
      <div className="cx-m-runlog-head">
        <strong className="cx-m-error">{notice}</strong>
        {onDismiss ? (
          <TextButton size={24} onClick={onDismiss}>
            Dismiss
          </TextButton>
        ) : null}
      </div>
      {detail ? <p className="cx-m-dim">{detail}</p> : null}
      <pre className="cx-m-mono cx-m-runlog-lines">{runLogLines(tail).join("\n")}</pre>
      {logPath ? <p className="cx-m-dim cx-m-mono">Full log: {logPath}</p> : null}
    </div>
  );
}
