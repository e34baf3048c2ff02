// The client's own updates: a check at start and every six hours, download and install at
// once, then the "Update ready" banner offers a restart. Only the page in the desktop app
// updates itself.
import { createStore } from "zustand/vanilla";
import { z } from "zod";
import { plugin } from "../bridge/commands";
import { platform } from "../bridge/platform";

type BannerStatus = { kind: "idle" } | { kind: "downloading"; version: string } | { kind: "ready"; version: string };
type CheckResult = "none" | "ready" | "error";

interface AppUpdateState {
  status: BannerStatus;
  /** A version the user put off with "Later". */
  putOff: string | null;
}

export const appUpdateStore = createStore<AppUpdateState>(() => ({ status: { kind: "idle" }, putOff: null }));

const announce = (status: BannerStatus) => appUpdateStore.setState({ status });
let installed: string | null = null;
let running: Promise<CheckResult> | null = null;
const checkEveryMs = 21_600_000;

interface Found {
  version: string;
  rid: number;
}

const foundSchema = z.object({ version: z.string(), rid: z.number().int() });
function asFound(v: unknown): Found | null {
  const r = foundSchema.safeParse(v);
  return r.success ? r.data : null;
}

async function runCheck(): Promise<CheckResult> {
  let found: Found | null = null;
  try {
    found = asFound(await plugin.updaterCheck());
    if (!found) return "none";
    announce({ kind: "downloading", version: found.version });
    await plugin.updaterDownloadAndInstall({ rid: found.rid });
    installed = found.version;
    announce({ kind: "ready", version: found.version });
    return "ready";
  } catch (err) {
    console.warn("app update check failed", err);
    announce({ kind: "idle" });
    return "error";
  } finally {
    if (found) await plugin.closeResource(found.rid).catch((err: unknown) => console.warn("closing update resource failed", err));
  }
}

export function checkNow(): Promise<CheckResult> {
  if (!platform().inShell || platform().phone) return Promise.resolve("none");
  if (installed !== null) {
    // Asked again after an install: show the banner again without a new check.
    appUpdateStore.setState({ putOff: null });
    announce({ kind: "ready", version: installed });
    return Promise.resolve("ready");
  }
  running ??= runCheck().finally(() => {
    running = null;
  });
  return running;
}

/** Checks now and every six hours until an update is installed; returns the stop. */
export function startAppUpdates(): () => void {
  if (!platform().inShell || platform().phone) return () => {};
  let timer: ReturnType<typeof setInterval> | null = null;
  const stop = () => {
    if (timer) clearInterval(timer);
    timer = null;
  };
  const tick = () =>
    void checkNow().then((r) => {
      if (r === "ready") stop();
    });
  tick();
  timer = setInterval(tick, checkEveryMs);
  return stop;
}

export const putOff = (version: string) => appUpdateStore.setState({ putOff: version });

export async function restartApp(): Promise<boolean> {
  try {
    await plugin.restart();
    return true;
  } catch (err) {
    console.warn("relaunch failed", err);
    return false;
  }
}

let versionRead: Promise<string | null> | null = null;
/** The app version: the framework's answer in the desktop app, "dev" elsewhere. */
export function appVersion(): Promise<string | null> {
  if (!platform().inShell) return Promise.resolve("dev");
  versionRead ??= plugin.appVersion().then(
    (v) => (typeof v === "string" ? v : null),
    (err: unknown) => {
      console.warn("could not read the app version", err);
      return null;
    },
  );
  return versionRead;
}

export const updateAppTexts: Record<CheckResult, string> = {
  ready: "Update downloaded — restart from the banner",
  none: "Already on the latest app",
  error: "Updater unavailable (unsigned dev build?)",
};
