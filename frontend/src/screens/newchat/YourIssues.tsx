// "Your issues" on the new chat screen: the user's open issues of the folder's GitHub repository
// and Linear, each attachable to the first message.
import { useNow } from "../../machines";
import { TextButton } from "../../ui/buttons";
import { Spinner } from "../../ui/kit";
import { isClosedIssue, issueAge, issueExtra, issuesEmptyText, yourIssues, type IssueBrief } from "../../integrations/model";
import { joinNames } from "../../ui/model/words";
import type { useYourIssues } from "../../integrations";

export function YourIssues({ sources, attaching, onUse, onSearch }: {
  sources: ReturnType<typeof useYourIssues>;
  attaching: string | null;
  onUse: (issue: IssueBrief) => void;
  onSearch: () => void;
}) {
  const now = useNow(60_000);
  const shown = yourIssues(sources.github, sources.linearIssues);
  const names = [...(sources.repo ? [sources.repo] : []), ...(sources.linear ? ["Linear"] : [])];
  return (
    <div className="cx-recent" role="group" aria-label="Your issues">
      <div className="cx-form-line">
        <h3>Your issues</h3>
        <span className="cx-note">{joinNames(names)}</span>
        <span className="cx-grow" />
        <TextButton size={24} onClick={onSearch}>Search issues</TextButton>
      </div>
      {shown.length === 0 ? (
        <div className="cx-note">
          {issuesEmptyText({ loading: sources.loading, githubError: sources.githubError, linearError: sources.linearError })}
        </div>
      ) : (
        shown.map((i) => {
          const id = `${i.provider}:${i.key}`;
          const extra = issueExtra(i);
          return (
            <div className="cx-list-row" key={id}>
              <span className="cx-issue-state" data-closed={isClosedIssue(i) ? "" : undefined} aria-hidden="true" />
              <div className="cx-list-main">
                <div className="cx-list-title">
                  <span className="cx-mono cx-note">{i.key}</span> {i.title}
                </div>
                <div className="cx-list-sub">
                  {extra ? `${extra} · ` : ""}
                  {issueAge(i.updated_at_ms, now)}
                </div>
              </div>
              <TextButton size={24} aria-label={`Use ${i.key} ${i.title}`} disabled={attaching !== null} onClick={() => onUse(i)}>
                {attaching === id ? <Spinner /> : "Use"}
              </TextButton>
            </div>
          );
        })
      )}
    </div>
  );
}
