// The screen of each view.
import { lazy, Suspense } from "react";
import { platform } from "../bridge/platform";
import { goBack, navigate } from "../navigation/store";
import type { View } from "../navigation/model/views";
import { TitleBar } from "../ui/TitleBar";
import { useUnblockCount } from "../ui/hooks";

const AccountScreen = lazy(() => import("../machines/AccountSection").then((m) => ({ default: m.AccountScreen })));
const ArchivedScreen = lazy(() => import("../chats/archived/ArchivedScreen").then((m) => ({ default: m.ArchivedScreen })));
const ChatView = lazy(() => import("../chats/view/ChatView"));
const NewChatScreen = lazy(() => import("../screens/newchat/NewChatScreen"));
const OptionsScreen = lazy(() => import("../screens/options/OptionsScreen"));
// The machine's terminal and Worktrees screens name the machine and the project from the
// registry and the chat lists: loaded with those on first use.
const MachineTerminalScreen = lazy(() => import("./MachineScreens").then((m) => ({ default: m.MachineTerminalScreen })));
const WorktreesScreen = lazy(() => import("./MachineScreens").then((m) => ({ default: m.WorktreesScreen })));
const screenFallback = <div className="cx-m-column" />;

function ChatScreen({ hostId, sessionId }: { hostId: string; sessionId: string }) {
  return (
    <Suspense fallback={<div className="cx-screen" data-chat={`${hostId}:${sessionId}`} />}>
      <ChatView hostId={hostId} sessionId={sessionId} />
    </Suspense>
  );
}

const openChatView = (hostId: string, sessionId: string) => navigate({ kind: "chat", hostId, sessionId });

function Keyed({ hostId, children }: { hostId: string; children: (unblock: number) => React.ReactNode }) {
  return <>{children(useUnblockCount(hostId))}</>;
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
          <Suspense key={view.deepLink ? JSON.stringify(view.deepLink) : "no-link"} fallback={<div className="cx-screen" />}>
            <WorktreesScreen hostId={host} deepLink={view.deepLink} onOpenChat={openChatView} />
          </Suspense>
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
      return (
        <Suspense key={`${view.hostId}\u0000${view.cwd ?? ""}`} fallback={<div className="cx-screen" />}>
          <MachineTerminalScreen hostId={view.hostId} cwd={view.cwd ?? null} isMac={isMac} />
        </Suspense>
      );
  }
}
