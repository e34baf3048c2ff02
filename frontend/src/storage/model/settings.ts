// The settings object: each field validated on its own, unknown fields dropped.
import { z } from "zod";

export const editors = ["vscode", "cursor", "windsurf", "zed"] as const;
export const appearances = ["system", "light", "dark"] as const;
export type Appearance = (typeof appearances)[number];

export interface Settings {
  sendOnEnter: boolean;
  compactByDefault: boolean;
  appearance: Appearance;
  notificationsEnabled: boolean;
  notificationSound: boolean;
  slackNotify: boolean;
  loadRemoteImages: boolean;
  editor: (typeof editors)[number] | null;
  statusBarAgents: { order: string[]; hidden: string[] };
}

export function defaultSettings(phone: boolean): Settings {
  return {
    sendOnEnter: !phone,
    compactByDefault: false,
    appearance: "system",
    notificationsEnabled: false,
    notificationSound: true,
    slackNotify: false,
    loadRemoteImages: false,
    editor: null,
    statusBarAgents: { order: [], hidden: [] },
  };
}

const texts = z.array(z.string()).catch([]);

export function settingsFromBare(bare: unknown, phone: boolean): Settings {
  const d = defaultSettings(phone);
  const schema = z.object({
    sendOnEnter: z.boolean().catch(d.sendOnEnter),
    compactByDefault: z.boolean().catch(d.compactByDefault),
    appearance: z.enum(appearances).catch(d.appearance),
    notificationsEnabled: z.boolean().catch(d.notificationsEnabled),
    notificationSound: z.boolean().catch(d.notificationSound),
    slackNotify: z.boolean().catch(d.slackNotify),
    loadRemoteImages: z.boolean().catch(d.loadRemoteImages),
    editor: z.enum(editors).nullable().catch(d.editor),
    statusBarAgents: z
      .object({ order: texts, hidden: texts })
      .catch({ order: [], hidden: [] }),
  });
  if (typeof bare !== "object" || bare === null || Array.isArray(bare)) return d;
  return schema.parse(bare) as Settings;
}

export function settingsToBare(s: Settings): Settings {
  return {
    sendOnEnter: s.sendOnEnter,
    compactByDefault: s.compactByDefault,
    appearance: s.appearance,
    notificationsEnabled: s.notificationsEnabled,
    notificationSound: s.notificationSound,
    slackNotify: s.slackNotify,
    loadRemoteImages: s.loadRemoteImages,
    editor: s.editor,
    statusBarAgents: { order: [...s.statusBarAgents.order], hidden: [...s.statusBarAgents.hidden] },
  };
}
