// The machines' pure models that other features build on: names and texts of machines, agent
// readiness, usage, versions, voice recording, the setup wizard and the start screen.
export { andList, clockTime, displayLabel, duration, labelOfHost, lastSeenLine, relativeTime } from "./texts";
export { hostLabel, machineNames, type NamedMachine } from "./names";
export { parseSlackLink } from "./slack";
export { comparisonText, compatFromParams, isBlocked, progressText, syncLabels, type CompatRecord } from "./versions";
export { allowance, autoStopDelayMs, elapsedText, encodeWav, isTooShort, joinBlocks, microphoneErrorText, resampledLength, usedUpText, wavRate, type VoiceUsage } from "./wav";
export { transcribeReply } from "./voiceReplies";
export { agentForNewChat, analyticsAgentId, counts, installedAndAvailable, kindOf, offeringOrder, readiness, signInCountText, stateWords, summaryText, type AgentInfo, type RuntimeRow } from "./readiness";
export { isRed, pctText, resetText, usageWindowTable, windowsOf, type Usage, type WindowKey } from "./usageMeter";
export { accountMachineStatus, accountMachineTip } from "./account";
export { shortEmail, startScreenFor, type StartScreen } from "./startScreen";
export { sshInstallAvailable } from "./sshInstall";
export { credentialsStepState, derive, finishTarget, footerStatus, initialWizard, primaryEnabled, primaryLabel, wizardReducer, type Derived, type StepState, type WizardState } from "./wizard";
