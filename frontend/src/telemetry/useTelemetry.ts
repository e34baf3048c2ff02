// The telemetry hook of the application root: loads the status once, records the sign-in and
// first-connection events, and keeps this machine's gateway in line with the crash flag.
import { useEffect } from "react";
import { accountStatus } from "../bridge/commands";
import { subscribeAccountChanges } from "../bridge/frameworkEvents";
import { hostConnectionStore, hostIsUp, onHostUp } from "../stores/hostConnection";
import { recordUsageEvent } from "./analytics";
import { alignGateway, loadTelemetry } from "./controller";
import { telemetryStore } from "./store";

// Whether this browser had seen this machine's gateway before this page load: taken at the
// first mount, which follows the page start's restore of the last-seen times.
let localSeenAtLoad: boolean | null = null;
let machineAddedSent = false;

export function useTelemetry(): void {
  useEffect(() => {
    localSeenAtLoad ??= hostConnectionStore.getState().lastSeen.local !== undefined;
    void loadTelemetry();
    // The state before the first change is the one the page loaded with, so that a sign-in that
    // was running when the page loaded still counts when it completes. A change that comes
    // before the status answers is newer than it.
    let previous: string | null = null;
    let changed = false;
    const offAccount = subscribeAccountChanges<{ state?: string }>((status) => {
      const state = status?.state ?? null;
      if (previous === "signing_in" && state === "signed_in") recordUsageEvent("sign_in_completed");
      previous = state;
      changed = true;
    });
    accountStatus<{ state?: string } | null>().then(
      (status) => {
        if (!changed) previous = status?.state ?? null;
      },
      () => {},
    );
    const offUp = onHostUp((host) => {
      if (host !== "local") return;
      if (!localSeenAtLoad && !machineAddedSent) {
        machineAddedSent = true;
        recordUsageEvent("machine_added", { kind: "local" });
      }
      const status = telemetryStore.getState().status;
      if (status) void alignGateway(status.crash_reports);
    });
    const offFlag = telemetryStore.subscribe((s, prev) => {
      if (s.status && s.status.crash_reports !== prev.status?.crash_reports && hostIsUp("local")) {
        void alignGateway(s.status.crash_reports);
      }
    });
    return () => {
      offAccount();
      offUp();
      offFlag();
    };
  }, []);
}
