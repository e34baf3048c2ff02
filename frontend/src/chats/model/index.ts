// The chats' pure models that the screens build on: agents' labels, projects of the fleet,
// mentions in a draft, and the counts and state of a worktree's changes.
export { modelLabel } from "./actions";
export { joinDrafts, type ComposerMention } from "./mentions";
export { projectName, recentProjects } from "./fleet";
export { diffLineCounts } from "./diffCounts";
export { worktreeDirty } from "./worktrees";
