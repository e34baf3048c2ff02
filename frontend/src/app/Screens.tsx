// The screen of each view.
import { lazy, Suspense } from "react";
import { platform } from "../bridge/platform";
import { goBack, closeTerminal, navigate } from "../navigation/store";
import type { View } from "../navigation/model/views";
import { closeTerminalLabel } from "../shortcuts/model/table";
import { useCallback, useState } from "react";
import { IconClose, IconStop } from "../theme/icons";
import { IconButton } from "../ui/buttons";
import { HealthDot } from "../ui/indicators";
import { LazyTerminalView } from "../tools/terminal";
import { LazyWorktreesScreen } from "../tools/worktrees";
import { TitleBar } from "./TitleBar";
import { useHostHealth, useUnblockCount } from "./hooks";

const AccountScreen = lazy(() => import("../machines/AccountSection").then((m) => ({ default: m.AccountScreen })));
const ArchivedScreen = lazy(() => import("../chats/archived/ArchivedScreen").then((m) => ({ default: m.ArchivedScreen })));
const ChatView = lazy(() => import("../chats/view/ChatView"));
const NewChatScreen = lazy(() => import("../screens/newchat/NewChatScreen"));
const OptionsScreen = lazy(() => import("../screens/options/OptionsScreen"));
const screenFallback = <div className="cx-m-column" />;

function machineName(hostId: string): string {
  return hostId === "local" ? "This machine" : hostId;
}

function projectLabel(cwd: string): string {
  const parts = cwd.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? cwd;
}

function ChatScreen({ hostId, sessionId }: { hostId: string; sessionId: string }) {
  return (
    <Suspense fallback={<div className="cx-screen" data-chat={`${hostId}:${sessionId}`} />}>
      <ChatView hostId={hostId} sessionId={sessionId} />
    </Suspense>
  );
}

function MachineTerminalScreen({ hostId, cwd, isMac }: { hostId: string; cwd: string | null; isMac: boolean }) {
  const [end, setEnd] = useState<{ run: () => void } | null>(null);
  const publishEnd = useCallback((run: (() => void) | null) => setEnd(run ? { run } : null), []);
  return (
    <div className="cx-screen">
      <TitleBar
        title={cwd ? projectLabel(cwd) : machineName(hostId)}
        right={
          <>
            {end ? (
              <IconButton label="End shell" title="End shell" onClick={end.run}>
                <IconStop size={14} />
              </IconButton>
            ) : null}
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

const openChatView = (hostId: string, sessionId: string) => navigate({ kind: "chat", hostId, sessionId });

function Keyed({ hostId, children }: { hostId: string; children: (unblock: number) => React.ReactNode }) {
  return <>{children(useUnblockCount(hostId))}</>;
}

function WorktreesHeader({ hostId }: { hostId: string }) {
  const health = useHostHealth(hostId);
  return (
    <TitleBar title="Worktrees" onBack={goBack}>
      <HealthDot health={health} labelled />
      <span className="cx-titlebar-sub">{machineName(hostId)}</span>
    </TitleBar>
  );
}

export function ScreenFor({ view, defaultHost, isMac, newChatNonce }: {
  view: View;
  defaultHost: string;
  isMac: boolean;
  newChatNonce: number;
}) {
  switch (view.kind) {
    case "chat":
      return (
        <Keyed hostId={view.hostId}>
          {(unblock) => <ChatScreen key={`${view.hostId}\u0000${view.sessionId}\u0000${unblock}`} hostId={view.hostId} sessionId={view.sessionId} />}
        </Keyed>
      );
    case "new": {
      const origin = `${newChatNonce}:${view.preset ? [view.preset.hostId, view.preset.workspacePath, view.preset.vantrel].join("\u0000") : ""}`;
      return (
        <Suspense key={origin} fallback={<div className="cx-screen"><TitleBar title="New chat" /></div>}>
          <NewChatScreen preset={view.preset} isMac={isMac} />
        </Suspense>
      );
    }
    case "account":
      return (
        <div className="cx-screen">
          <TitleBar title="Account" onBack={goBack} />
          <Suspense fallback={screenFallback}>
            <AccountScreen />
          </Suspense>
        </div>
      );
    case "options":
      return (
        <Suspense fallback={<div className="cx-screen"><TitleBar title="Options" onBack={goBack} /></div>}>
          <OptionsScreen isMac={isMac} phone={platform().phone} />
        </Suspense>
      );
    case "utility": {
      if (view.which === "worktrees") {
        const host = view.deepLink?.hostId ?? view.hostId ?? defaultHost;
        return (
          <div className="cx-screen" key={view.deepLink ? JSON.stringify(view.deepLink) : "no-link"}>
            <WorktreesHeader hostId={host} />
            <LazyWorktreesScreen hostId={host} deepLink={view.deepLink} onOpenChat={openChatView} />
          </div>
        );
      }
      return (
        <div className="cx-screen">
          <TitleBar title="Archived" onBack={goBack} />
          <Suspense fallback={screenFallback}>
            <ArchivedScreen isMac={isMac} />
          </Suspense>
        </div>
      );
    }
    case "terminal":
      return <MachineTerminalScreen key={`${view.hostId}\u0000${view.cwd ?? ""}`} hostId={view.hostId} cwd={view.cwd ?? null} isMac={isMac} />;
  }
}
