// Reviewing a worktree's changes with an agent.
export { ReviewWith } from "./ReviewWith";
