// The integrations' pure models: issues and their texts, and the hints and errors of GitHub,
// Linear and Slack.
export { isClosedIssue, issueAge, issueBranch, issueExtra, issueNote, issueText, issuesEmptyText, yourIssues, type FullIssue, type IssueBrief } from "./issues";
export { githubDialogLine, githubHint, integrationErrorMessage, linearHint, linearKeysPage, slackDmsTooltip, slackHint, tooOldForGithub, type GithubStatus, type SlackStatus } from "./integrations";
