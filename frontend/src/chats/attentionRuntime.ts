// The page's one attention engine, wired to the fleet, the open chat, the settings, the
// notification commands and the gateways; and the Options screen's notification operations.
import { macosNotificationPermission, macosRequestNotificationPermission, macosSendNotification, plugin, setAppIcon } from "../bridge/commands";
import { platform } from "../bridge/platform";
import { sessionApi } from "../gateway/api/sessions";
import { registryStore } from "../machines";
import { notifySlack } from "../machines";
import { navStore } from "../navigation/store";
import { settingsStore } from "../storage/settings";
import { recordUsageEvent } from "../telemetry/analytics";
import { ChatAttention, type NotificationOptions } from "./attention";
import type { FleetEngine } from "./fleet";
import type { NoticeKind } from "./model/attention";
import { hostLabel } from "../machines/model";
import { followChatNotifications } from "./statusFeed";

let current: ChatAttention | null = null;

/** Asks the Slack side to tell the user about a chat that wants them: a direct message, sent
 * only when the user asked for it, Slack is connected and the chat's machine does not send its own. */
export function tellSlack(kind: NoticeKind, title: string, machine: string, hostId: string): void {
  void notifySlack(kind, { title, machine, hostId });
}

function webPermission(): string {
  return typeof Notification === "undefined" ? "default" : Notification.permission;
}

async function permitted(): Promise<boolean> {
  if (platform().mac) return (await macosNotificationPermission<boolean>()) === true;
  const web = webPermission();
  if (web !== "default") return web === "granted";
  return (await plugin.notificationPermissionGranted()) === true;
}

const show = (options: NotificationOptions) => (platform().mac ? macosSendNotification(options) : plugin.notify(options));

const openChat = () => {
  const v = navStore.getState().view;
  return v.kind === "chat" ? { hostId: v.hostId, sessionId: v.sessionId } : null;
};

const foreground = () => typeof document === "undefined" || (document.visibilityState === "visible" && document.hasFocus());

export function startAttention(engine: FleetEngine): () => void {
  const p = platform();
  const a = new ChatAttention({
    follow: [(cb) => engine.follow(cb), (cb) => followChatNotifications((h, s, m, params, v) => cb(h, s, m, params, v))],
    onPrune: (cb) => engine.onPrune(cb),
    rows: () => {
      const m = engine.store.getState();
      return { live: m.liveRows, pending: m.pendingConversations.rows };
    },
    onRows: (cb) => engine.store.subscribe(cb),
    settings: () => settingsStore.getState().settings,
    inShell: p.inShell,
    mac: p.mac,
    permitted,
    show,
    slack: tellSlack,
    machineName: (hostId) => {
      const h = registryStore.getState().hosts.find((x) => x.id === hostId);
      return hostLabel(hostId, h?.label ?? hostId);
    },
    track: (agentId) => recordUsageEvent("chat_turn_completed", { agent_id: agentId }),
    presence: (hostId, sessionId, fg) => sessionApi.presence(hostId, sessionId, fg),
    open: openChat,
    foreground,
    onViewChange: (cb) => {
      const offNav = navStore.subscribe(cb);
      if (typeof window === "undefined") return offNav;
      window.addEventListener("focus", cb);
      window.addEventListener("blur", cb);
      document.addEventListener("visibilitychange", cb);
      return () => {
        offNav();
        window.removeEventListener("focus", cb);
        window.removeEventListener("blur", cb);
        document.removeEventListener("visibilitychange", cb);
      };
    },
    // Only the macOS build shows the fleet's state on its icon.
    ...(p.mac && p.inShell ? { setIcon: (state: string) => setAppIcon(state) } : {}),
  });
  current = a;
  return () => {
    a.stop();
    if (current === a) current = null;
  };
}

const notificationTexts = {
  notInShell: "Notifications are available in the native app.",
  macRefused: "Allow notifications for Palvenor in System Settings → Notifications, then try again.",
  phoneRefused: "Allow notifications in system settings, then try again.",
} as const;

/** Options: turns notifications on, asking the system where it has to. */
export async function enableNotifications(): Promise<void> {
  const p = platform();
  if (!p.inShell) throw new Error(notificationTexts.notInShell);
  if (p.mac) {
    const granted = (await macosNotificationPermission<boolean>()) === true || (await macosRequestNotificationPermission<boolean>()) === true;
    if (!granted) throw new Error(notificationTexts.macRefused);
  } else if (p.phone) {
    const granted = (await permitted()) || (typeof Notification !== "undefined" && (await Notification.requestPermission()) === "granted");
    if (!granted) throw new Error(notificationTexts.phoneRefused);
  }
  settingsStore.getState().update({ notificationsEnabled: true });
}

/** Options: sends a test notification under the current settings; answers whether one went out. */
export async function sendTestNotification(): Promise<boolean> {
  return current ? current.test() : false;
}
