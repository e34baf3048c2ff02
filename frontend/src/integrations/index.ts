// What the chats and screens use of the integrations: the issue queries and the forms that take
// a Linear key or a Slack token.
export { fetchIssue, githubIssuesQuery, githubStatusQuery, knownIssue, linearIssuesQuery, linearStatusQuery, useYourIssues } from "./issueQueries";
export { LinearKeyForm, refreshIssueQueries } from "./LinearKeyForm";
export { SlackTokenForm, commandError, slackAppLink, slackKey, slackTestText } from "./SlackTokenForm";
