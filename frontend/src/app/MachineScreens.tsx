// The screens of one machine outside a chat: its terminal, titled with the project of its folder
// (or the machine's name), and its Worktrees, titled with the machine's name.
import { useCallback, useState } from "react";
import { projectName } from "../chats/model/fleet";
import { hostLabel } from "../machines/model/names";
import { useFleet } from "../chats/useFleet";
import { useHosts } from "../machines/hooks";
import { closeTerminal, goBack } from "../navigation/store";
import { closeTerminalLabel } from "../shortcuts/model/table";
import { IconClose, IconDots, IconStop } from "../theme/icons";
import { LazyTerminalView } from "../tools/terminal";
import { LazyWorktreesScreen } from "../screens/worktrees";
import type { WorktreesScreenProps } from "../screens/worktrees/WorktreesScreen";
import { IconButton } from "../ui/buttons";
import { ActionMenu } from "../ui/menu";
import { HealthDot } from "../ui/indicators";
import { useHostHealth } from "../ui/hooks";
import { TitleBar } from "../ui/TitleBar";

/** The machine's name as the machine lists show it; its id while the registry does not know it. */
export function machineName(hostId: string, hosts: ReadonlyArray<{ id: string; label: string }>): string {
  const h = hosts.find((x) => x.id === hostId);
  if (h) return hostLabel(h.id, h.label);
  return hostId === "local" ? "This machine" : hostId;
}

/** The terminal's title: the project label of its folder, else the machine's name. */
export function terminalTitle(hostId: string, cwd: string | null, labels: ReadonlyMap<string, string>, machine: string): string {
  if (!cwd) return machine;
  return projectName(cwd, labels.get(`${hostId}\u0000${cwd}`) ?? labels.get(`${hostId}\u0000${cwd.replace(/[\\/]+$/, "")}`));
}

const useMachineName = (hostId: string) => machineName(hostId, useHosts());

export function MachineTerminalScreen({ hostId, cwd, isMac }: { hostId: string; cwd: string | null; isMac: boolean }) {
  const [end, setEnd] = useState<{ run: () => void } | null>(null);
  const publishEnd = useCallback((run: (() => void) | null) => setEnd(run ? { run } : null), []);
  const labels = useFleet((m) => m.projectLabels);
  const title = terminalTitle(hostId, cwd, labels, useMachineName(hostId));
  return (
    <div className="cx-screen">
      <TitleBar
        title={title}
        right={
          <>
            <ActionMenu
              label="Terminal options"
              tooltip="Terminal options"
              trigger={<IconDots size={14} />}
              items={[{ label: "End shell", icon: <IconStop size={14} />, danger: true, disabled: end === null, onSelect: end?.run }]}
            />
            <IconButton label="Close terminal" title={`Close terminal (${closeTerminalLabel(isMac)})`} onClick={closeTerminal}>
              <IconClose />
            </IconButton>
          </>
        }
      >
        <span className="cx-titlebar-sub">Terminal</span>
      </TitleBar>
      <LazyTerminalView hostId={hostId} chat={null} cwd={cwd} onClose={closeTerminal} publishEnd={publishEnd} />
    </div>
  );
}

export function WorktreesScreen(props: WorktreesScreenProps) {
  const health = useHostHealth(props.hostId);
  return (
    <div className="cx-screen">
      <TitleBar title="Worktrees" onBack={goBack}>
        <HealthDot health={health} labelled />
        <span className="cx-titlebar-sub">{useMachineName(props.hostId)}</span>
      </TitleBar>
      <LazyWorktreesScreen {...props} />
    </div>
  );
}
