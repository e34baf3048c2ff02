// The open-in-editor control of the header and of the details panel: "Open in" the current editor (an icon where space is
// short), a menu of the other installed editors, and the panel of a failed open with its remedy.
import { IconChevronDown, IconExternal } from "../../../theme/icons";
import { LargeButton, TextButton } from "../../../ui/buttons";
import { ActionMenu, Popover } from "../../../ui/menu";
import { SyncVersion } from "../../../machines";
import { compatFromParams, progressText, syncLabels, type CompatRecord } from "../../../machines/model";
import { useCompat, useHostUpdate } from "../../../machines";
import { updateMessage, type EditorEntry, type OpenProblem } from "../model/editor";
import type { EditorOpenFlow } from "./useEditor";

function ProblemPanel({ problem, flow }: { problem: OpenProblem; flow: EditorOpenFlow }) {
  const compat = compatFromParams(useCompat(problem.hostId));
  const sync = problem.kind === "update_gw" && compat !== null && syncLabels(compat) !== null;
  if (problem.kind === "needs_ssh_config") {
    return (
      <div className="cx-editor-problem">
        <p>
          Adds Palvenor hosts to <code>~/.ssh/config</code>
        </p>
        <LargeButton variant="primary" disabled={flow.busy} onClick={() => void flow.installAndOpen()}>
          {flow.busy ? "Opening…" : "Add and open"}
        </LargeButton>
      </div>
    );
  }
  return (
    <div className="cx-editor-problem">
      <p title={problem.message}>{problem.kind === "update_gw" ? updateMessage(problem.message, sync) : problem.message}</p>
      {sync && compat ? <SyncStatus host={problem.hostId} record={compat} /> : null}
    </div>
  );
}

/** The sync control, and under it the machine's progress text, else its sync note. */
function SyncStatus({ host, record }: { host: string; record: CompatRecord }) {
  const u = useHostUpdate(host);
  const progress = progressText(u?.sending ?? undefined, u?.pending ?? undefined);
  const note = progress === null ? u?.syncNote ?? null : null;
  return (
    <>
      <SyncVersion host={host} record={record} showNote={false} />
      {progress ?? note ? (
        <p className="cx-editor-problem-status" role="status" data-error={note ? "" : undefined}>{progress ?? note}</p>
      ) : null}
    </>
  );
}

export function EditorControl({ editors, current, flow, hostId, path, compact, onChoose, popId = "editor-problem" }: {
  editors: readonly EditorEntry[];
  current: EditorEntry;
  flow: EditorOpenFlow;
  hostId: string;
  path: string;
  /** Only an icon, with "Open in …" as its tooltip. */
  compact: boolean;
  onChoose: (id: string) => void;
  /** The problem panel's id (one per control on the page). */
  popId?: string;
}) {
  const label = `Open in ${current.name}`;
  const others = editors.filter((e) => e.id !== current.id);
  const button = (
    <TextButton
      className="cx-editor-open"
      title={compact ? label : path}
      aria-label={label}
      disabled={flow.busy}
      data-cx-popover-toggle={popId}
      onClick={() => void flow.open(current.id, hostId, path)}
    >
      <IconExternal size={14} />
      {compact ? null : flow.busy ? "Opening…" : label}
    </TextButton>
  );
  return (
    <span className="cx-editor">
      <Popover id={popId} open={flow.problem !== null} onOpenChange={(o) => !o && flow.dismiss()} anchor={button} label="Open in editor">
        {flow.problem ? <ProblemPanel problem={flow.problem} flow={flow} /> : null}
      </Popover>
      {others.length > 0 ? (
        <ActionMenu
          label="Open in another editor"
          trigger={<IconChevronDown size={12} />}
          items={others.map((e) => ({
            label: `Open in ${e.name}`,
            onSelect: () => {
              onChoose(e.id);
              void flow.open(e.id, hostId, path);
            },
          }))}
        />
      ) : null}
    </span>
  );
}
