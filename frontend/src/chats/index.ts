// What the chat screens import: models, hooks and operations of the chat engines.
export type { SessionTimeline, TimelineEntry, ItemEntry, AgentMessageEntry, ApprovalEntry, Receipt } from "./model/timeline";
export type { TranscriptBlock, EditsBlock, ActivityBlock, DetailBlock, Timing } from "./model/blocks";
export { attentionWorthy, entryTiming, knownItemTypes } from "./model/blocks";
export {
  blockSearchText, blockStartMs, chatMarkdown, durationText, findMatches, firstLineOf, messageText, occurrences, reasoningText,
  runTiming, stepMatch,
} from "./model/blockText";
export { collabCallLabel, collabTool, childState, childStateWords, isDispatch, readDispatch } from "./model/collab";
export type { ChatRow, RecentProject, ArchiveReason } from "./model/fleet";
export { archiveReason, chatTitle, projectName, recentProjects } from "./model/fleet";
export type { ComposerMention, MentionReference, MentionQuery, DraftState, HistoryEntry } from "./model/mentions";
export {
  DraftHistory, draftParts, findQuery, insertMention, insertMentionAt, joinDrafts, mentionToken, routeByTarget, shiftMentions,
  shortTitle, validateMentions,
} from "./model/mentions";
export type { FleetModel, PendingChat } from "./fleet";
export type { TranscriptView, AttachState, OlderState } from "./transcriptSync";
export { useSessionTranscript, useTranscriptBlocks, useTranscriptFacts, type OpenTranscript } from "./useTranscript";
export { workInProgress, type TranscriptFacts, type TranscriptTask } from "./model/facts";
export { useFleet, startChat } from "./useFleet";
export { fleetEngine } from "./fleetRuntime";
export { markRead, renameChat, renameChatFromField, setChatArchived, setProjectArchived, setProjectName, togglePin } from "./viewerState";
export { forgetTranscript } from "./transcript";
// Chat actions: one controller per open chat (send routing, stop, approvals, model and effort,
// rename, pin, copy, delete) and the page's chat flows (open, archive with its prompt, restore,
// delete, fork, projects).
export type { ReplyTarget, ModelOption, OptionGroup, PickerParts, MenuAction, MenuItem, MenuContext } from "./model/actions";
export { chatMenu, filterOptions, goalStatusText, groupOptions, modelLabel, modelOptions, pickerParts } from "./model/actions";
export type { ChatActions, ChatActionsState, ChatInput, PendingMessage, ApprovalState, DeleteConfirm } from "./actions";
export type { ChatFlows, ArchivePrompt } from "./flows";
export { archivePromptTexts, deleteBody, deleteTitle, type PromptTexts } from "./model/flows";
export { useArchivePrompt, useChatActions, useChatFlows, type UseChatActions } from "./useChatActions";
// Review and approval queues across machines.
export type { QueueRow, Queues, ReviewEntry } from "./model/queues";
export { useChatQueues } from "./useQueues";
// Notices of chats that want the user, for the Options screen and the Slack side.
export { enableNotifications, notificationTexts, sendTestNotification } from "./attentionRuntime";
export type { NoticeKind, FleetAttention } from "./model/attention";
export type { KeptProject } from "./fleet";
