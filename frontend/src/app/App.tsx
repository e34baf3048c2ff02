// The application root: chooses the screen that fills the window, switches the main column
// by the current view, starts the page-wide background behaviours and binds the global
// keyboard shortcuts.
import { createElement, lazy, Suspense, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { useStore } from "zustand";
import { isNarrowNow, platform } from "../bridge/platform";
import { subscribeGatewayEvents } from "../bridge/gatewayEvents";
import { goBack, goForward, goNewChat, navigate, openOptions, registerTerminalOpener } from "../navigation/store";
import { applyTheme } from "../navigation/theme";
import { keys } from "../storage/keys";
import { writeFlag } from "../storage/records";
import { settingsStore } from "../storage/settings";
import { applyConnectionEvent } from "../stores/connectionEvents";
import { followNarrowWindow, sidebar } from "../stores/layout";
import { setShortcutsDialog, shortcutsDialogStore } from "../stores/shortcutsDialog";
import { bindShortcuts, installReveal, overlayOpen, type ShortcutHandlers } from "../shortcuts/bind";
import { isComposing } from "../shortcuts/model/table";
import { useTelemetry } from "../telemetry/useTelemetry";
import { installFocusTitleTips } from "../ui/focusTitleTips";
import { toast, ToastHost } from "../ui/toasts";
import { HealthDot } from "../ui/indicators";
import { afterNextFrame } from "../ui/afterFrame";
import { ScreenFor } from "./Screens";
import { useFirstUpHost, useHostHealth, useLayout, useNav, useSettings, useView } from "../ui/hooks";
import { chatActions } from "../navigation/chatActions";
import { openFindInChat } from "../chats/view/find/openFind";
import { searchPaletteStore, setSearchPalette } from "../chats/view/search/openSearch";
import { focusComposer } from "../chats/view/composer/focus";
import { isFirstRun, loadedSetupWizard, loadSetupWizard } from "./firstScreen";
import type { WizardProps } from "../screens/setup/SetupWizard";
import "./app.css";

const noRecentProjectText = "No recent project on a connected machine yet";

function usePageIdle(): void {
  useEffect(() => {
    const root = document.documentElement;
    const update = () => {
      if (document.visibilityState === "hidden") root.setAttribute("data-idle", "");
      else root.removeAttribute("data-idle");
    };
    update();
    document.addEventListener("visibilitychange", update);
    return () => document.removeEventListener("visibilitychange", update);
  }, []);
}

function useBackgroundBehaviours(): void {
  useEffect(() => subscribeGatewayEvents(applyConnectionEvent), []);
  useEffect(() => applyTheme(() => settingsStore.getState().settings.appearance, (cb) => settingsStore.subscribe(cb)), []);
  useTelemetry();
}

function StatusBar({ chat }: { chat: string | null }) {
  const health = useHostHealth("local");
  return (
    <footer className="cx-statusbar" data-screen="status" aria-label="Status bar">
      <HealthDot health={health} />
      <span data-testid="local-health">This machine · {health === "up" ? "connected" : health}</span>
      {/* Apart, so that the limit's first load leaves the meters shown. */}
      {chat !== null ? (
        <Suspense fallback={null}>
          <StatusBarLimit chat={chat} />
        </Suspense>
      ) : null}
      <Suspense fallback={null}>
        <UsageMeter />
      </Suspense>
    </footer>
  );
}

// The sidebar runs the chat engines: loaded beside the first screen, a blank rail meanwhile.
const ChatSidebar = lazy(() => import("../chats/view/sidebar/Sidebar"));

function Sidebar() {
  const width = useLayout((s) => s.sidebarWidth);
  return (
    <Suspense fallback={<nav className="cx-sidebar" aria-label="Sidebar" style={isNarrowNow() ? undefined : { width }} />}>
      <ChatSidebar />
    </Suspense>
  );
}

/** The wide sidebar's 200 ms width transition when it opens or closes (not on the first
 * render): while closing it stays drawn, then goes. */
function useSidebarMotion(open: boolean): "opening" | "closing" | null {
  const [motion, setMotion] = useState<"opening" | "closing" | null>(null);
  const [was, setWas] = useState(open);
  if (was !== open) {
    setWas(open);
    setMotion(isNarrowNow() ? null : open ? "opening" : "closing");
  }
  useEffect(() => {
    if (motion === null) return;
    const t = setTimeout(() => setMotion(null), 200);
    return () => clearTimeout(t);
  }, [motion]);
  return motion;
}

/** On a narrow screen the open sidebar is a drawer over the content: tapping this scrim or
 * pressing Escape (when no dialog or menu is open) closes it. Wide screens never show it. */
function DrawerScrim() {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || !isNarrowNow() || overlayOpen()) return;
      e.preventDefault();
      sidebar.close();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return <div className="cx-drawer-scrim" data-testid="sidebar-scrim" aria-hidden onClick={() => sidebar.close()} />;
}

// The machine side's engines load right after the first render (on a first run, once the
// set-up wizard is drawn), beside the screens.
// The shortcuts sheet brings the dialog library: loaded the first time it opens.
const SearchPalette = lazy(() => import("../chats/view/search/SearchPalette"));
const ShortcutsDialog = lazy(() => import("./ShortcutsDialog").then((m) => ({ default: m.ShortcutsDialog })));
const MachineEngines = lazy(() => import("../machines/Engines").then((m) => ({ default: m.MachineEngines })));
const ChatEngines = lazy(() => import("../chats/ChatEngines").then((m) => ({ default: m.ChatEngines })));
const UsageMeter = lazy(() => import("./UsageMeter"));
const StatusBarLimit = lazy(() => import("./StatusBarLimit"));
const UpdateBanner = lazy(() => import("../machines/UpdateBanner").then((m) => ({ default: m.UpdateBanner })));
// The phone's start screen, loaded only on phones.
const PhoneStartGate = lazy(() => import("../screens/phone/PhoneStart").then((m) => ({ default: m.PhoneStartGate })));
const LazySetupWizard = lazy(() => loadSetupWizard().then((m) => ({ default: m.SetupWizard })));

// The set-up wizard once its code is in: the module's own component, the same on every render.
function LoadedSetupWizard(props: WizardProps) {
  const loaded = loadedSetupWizard();
  return loaded ? createElement(loaded.SetupWizard, props) : null;
}

// Which set-up wizard to draw while it is `wanted`: "loading" until its code is in. The code
// comes in as a state update rather than through a Suspense boundary, whose content React
// reveals no sooner than 300 ms after its fallback was shown; loaded before the first render (a
// first run's preload), the wizard draws in that render. A failed load gives the lazy one,
// which fails where the screen renders, as it reports it.
function useSetupWizard(wanted: boolean): "loading" | "loaded" | "failed" {
  const [state, setState] = useState<"loading" | "loaded" | "failed">(() => (loadedSetupWizard() ? "loaded" : "loading"));
  useEffect(() => {
    if (!wanted || state !== "loading") return;
    let live = true;
    loadSetupWizard().then(
      () => live && setState("loaded"),
      () => live && setState("failed"),
    );
    return () => {
      live = false;
    };
  }, [wanted, state]);
  return state;
}

function Shell() {
  const view = useView();
  const newChatNonce = useNav((s) => s.newChatNonce);
  const sidebarOpen = useLayout((s) => s.sidebarOpen);
  const sidebarMotion = useSidebarMotion(sidebarOpen);
  const firstUpHost = useFirstUpHost();
  const settings = useSettings();
  const p = platform();
  const shortcutsOpen = useStore(shortcutsDialogStore, (st) => st.open);
  const searchOpen = useStore(searchPaletteStore, (st) => st.open);

  // A ref, not state: state set from the ref would render the whole shell a second time as it
  // first appears.
  const column = useRef<HTMLElement | null>(null);
  const viewRef = useRef(view);
  viewRef.current = view;

  useEffect(() => followNarrowWindow(), []);
  useEffect(() => {
    registerTerminalOpener((hostId) => navigate({ kind: "terminal", hostId }));
    return () => registerTerminalOpener(null);
  }, []);
  // The dialog belongs to this shell: it does not outlive it.
  useEffect(() => () => setShortcutsDialog(false), []);

  const handlers = useMemo<ShortcutHandlers>(() => {
    const dialogOpen = () => overlayOpen();
    const openChat = (direction: 1 | -1) => (e: KeyboardEvent) => {
      if (isComposing(e) || dialogOpen()) return;
      e.preventDefault();
      const v = viewRef.current;
      const next = chatActions.neighbour(v.kind === "chat" ? v : null, direction);
      if (next) navigate({ kind: "chat", hostId: next.hostId, sessionId: next.sessionId });
    };
    return {
      keyboardShortcuts: (e) => {
        e.preventDefault();
        setShortcutsDialog((o) => !o);
      },
      previousConversation: openChat(-1),
      nextConversation: openChat(1),
      // Nothing while a dialog or menu is open, or while the composer is locked.
      focusComposer: (e) => {
        if (isComposing(e) || dialogOpen()) return;
        if (focusComposer()) e.preventDefault();
      },
      findInConversation: (e) => {
        if (viewRef.current.kind !== "chat" || dialogOpen()) return;
        e.preventDefault();
        openFindInChat();
      },
      search: (e) => {
        e.preventDefault();
        setSearchPalette((o) => !o);
      },
      newChat: (e) => {
        e.preventDefault();
        setSearchPalette(false);
        goNewChat();
      },
      newChatInLastProject: (e) => {
        e.preventDefault();
        setSearchPalette(false);
        const recent = chatActions.recentProject();
        if (recent) goNewChat(recent);
        else {
          toast(noRecentProjectText);
          goNewChat();
        }
      },
      archiveConversation: (e) => {
        const v = viewRef.current;
        if (v.kind !== "chat") return;
        e.preventDefault();
        chatActions.archive(v.hostId, v.sessionId);
      },
      toggleSidebar: (e) => {
        e.preventDefault();
        sidebar.toggle();
      },
      options: (e) => {
        e.preventDefault();
        setSearchPalette(false);
        openOptions();
      },
      back: (e) => {
        if (dialogOpen()) return;
        e.preventDefault();
        goBack();
      },
      forward: (e) => {
        if (dialogOpen()) return;
        e.preventDefault();
        goForward();
      },
      reload: (e) => {
        e.preventDefault();
        window.location.reload();
      },
      machineTerminal: (e) => {
        e.preventDefault();
        setSearchPalette(false);
        const v = viewRef.current;
        navigate({ kind: "terminal", hostId: v.kind === "chat" ? v.hostId : "local" });
      },
    };
  }, []);

  const handlersRef = useRef(handlers);
  handlersRef.current = handlers;
  // Bound as the shell is committed, so a shortcut pressed while its first frame is drawn
  // counts; the other effects may wait for that frame.
  useLayoutEffect(() => bindShortcuts(window, () => handlersRef.current, { isMac: p.mac, isWindows: p.windowsShell }), [p.mac, p.windowsShell]);
  useLayoutEffect(() => installReveal(window, p.mac), [p.mac]);
  useLayoutEffect(() => installFocusTitleTips(window), []);

  const defaultHost = view.kind === "chat" ? view.hostId : (firstUpHost ?? "local");
  return (
    <div className="cx-app-shell cx-layout" data-sidebar={sidebarOpen ? "open" : "closed"} data-sidebar-motion={sidebarMotion ?? undefined}>
      {sidebarOpen || sidebarMotion === "closing" ? <Sidebar /> : null}
      {sidebarOpen ? <DrawerScrim /> : null}
      <main className="cx-main" ref={column} data-screen="column">
        <Suspense fallback={null}>
          <UpdateBanner />
        </Suspense>
        <ScreenFor view={view} defaultHost={defaultHost} isMac={p.mac} newChatNonce={newChatNonce} />
        <StatusBar chat={view.kind === "chat" ? `${view.hostId}:${view.sessionId}` : null} />
      </main>
      {searchOpen ? (
        <Suspense fallback={null}>
          <SearchPalette onClose={() => setSearchPalette(false)} />
        </Suspense>
      ) : null}
      {shortcutsOpen ? (
        <Suspense fallback={null}>
          <ShortcutsDialog open onOpenChange={setShortcutsDialog} isMac={p.mac} sendOnEnter={settings.sendOnEnter} />
        </Suspense>
      ) : null}
      <ToastHost column={column} conversationKey={view.kind === "chat" ? `${view.hostId}:${view.sessionId}` : null} />
    </div>
  );
}

/** Whether the background engines may start: at once, except on a first run, where their code
 * and first render would come between the set-up wizard's code and its first frame; there, once
 * that frame is drawn (or the wizard's code failed to load). */
function useEnginesStarted(firstRun: boolean, wizardCode: "loading" | "loaded" | "failed"): boolean {
  const [started, setStarted] = useState(!firstRun);
  useEffect(() => {
    if (started || wizardCode === "loading") return;
    return afterNextFrame(() => setStarted(true));
  }, [started, wizardCode]);
  return started;
}

export function App({ queryClient }: { queryClient: QueryClient }) {
  usePageIdle();
  useBackgroundBehaviours();
  const [firstRun, setFirstRun] = useState(isFirstRun);
  const view = useView();
  const wizard = firstRun || (view.kind === "utility" && view.which === "onboarding");
  const wizardCode = useSetupWizard(wizard);
  const enginesStarted = useEnginesStarted(firstRun, wizardCode);
  const SetupWizard = wizardCode === "loaded" ? LoadedSetupWizard : LazySetupWizard;
  const startHost = !firstRun && view.kind === "utility" && view.which === "onboarding" ? (view.hostId ?? null) : null;

  const finishWizard = () => {
    writeFlag(keys.onboarded, true);
    setFirstRun(false);
    goNewChat();
  };

  const content = wizard ? (
      <div className="cx-app-shell" key={startHost ?? "new"}>
        {wizardCode !== "loading" ? (
          <Suspense fallback={<main className="cx-wizard" />}>
            <SetupWizard
              initialHost={startHost}
              onDone={finishWizard}
              onClose={firstRun ? undefined : goBack}
              onManageMachines={() => {
                // Ends this first run only: setup is not marked finished, so the next start shows it again.
                setFirstRun(false);
                openOptions("sandboxes");
              }}
            />
          </Suspense>
        ) : (
          <main className="cx-wizard" />
        )}
        <ToastHost />
      </div>
    ) : (
      <Shell />
    );
  return (
    <QueryClientProvider client={queryClient}>
      {enginesStarted ? (
        <Suspense fallback={null}>
          <MachineEngines />
          <ChatEngines />
        </Suspense>
      ) : null}
      {platform().phone ? (
        // A phone without a paired machine starts on its own screen (which decides); the
        // shell waits for its code meanwhile.
        <Suspense fallback={<div className="cx-app-shell" />}>
          <PhoneStartGate>{content}</PhoneStartGate>
        </Suspense>
      ) : (
        content
      )}
    </QueryClientProvider>
  );
}
