// What the other features use of the machines: their live state and hooks, starting and
// pairing machines, and the few controls shown inside other screens. The screens loaded on
// demand (AccountSection, Engines, MachinesPanel, UpdateBanner) are imported by their own
// module, so that this module never pulls them into the chunk of its importer.
export { connectGateway, connectSandbox, dialRelay, hostsNow, registryStore, waitForHost } from "./registry";
export { handOverPendingPairings, pairedMachines, pairedStore } from "./paired";
export { useCompat, useHealth, useHostUpdate, useHosts, useJobs, useNow, usePaired, useRuntimeRows, useSharedNow } from "./hooks";
export { useAccount, useAccountMachines, useAccountStatus } from "./account";
export { asJobs, jobActions, jobRecord, onJobsFinished, type JobRecord } from "./jobs";
export { useAgentsAcross } from "./agentsAcross";
export { appVersion } from "./appUpdates";
export { skillSyncStore, syncSkills } from "./skillSync";
export { notifySlack, slackHostsStore, slackStatusQuery } from "./slackShare";
export { useVoiceUsage, voiceUsageKey } from "./voiceUsage";
export { FixPanel } from "./FixPanel";
export { PairingForm } from "./PairingForm";
export { SshInstallForm } from "./SshInstallForm";
export { StatusBarSettings } from "./StatusBarSettings";
export { SyncVersion } from "./SyncControls";
