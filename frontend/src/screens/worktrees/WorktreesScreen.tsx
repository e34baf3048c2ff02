// The Worktrees screen of a machine: its projects, a project's worktrees (create, open the chat
// working there, review, remove), and the review of one branch (its diff with line comments,
// sent to the chat as one review, and merging it into the base).
import { useMemo, useRef, useState } from "react";
import { useHostHealth } from "../../ui/hooks";
import { useFleet } from "../../chats";
import { navStore } from "../../navigation/store";
import type { DeepLink } from "../../navigation/model/views";
import { IconFolder } from "../../theme/icons";
import { RepoView } from "./RepoView";
import { ReviewView } from "./ReviewView";
import { projectsOf, type Project, type ReviewTarget, type ScreenChat } from "./model/screen";
import "../../tools/worktrees/worktrees.css";
import { VisibleText } from "../../ui/VisibleText";

export interface WorktreesScreenProps {
  hostId: string;
  deepLink?: DeepLink;
  onOpenChat: (hostId: string, sessionId: string) => void;
}

/** The machine's chats that are not archived. */
export function useScreenChats(hostId: string): ScreenChat[] {
  const rows = useFleet((m) => m.fleetRows);
  return useMemo(() => rows.filter((r) => r.hostId === hostId && !r.pending), [rows, hostId]);
}

/** The folder of the chat last visited on this machine, if any. */
function lastVisitedFolder(hostId: string, chats: readonly ScreenChat[]): string | null {
  const { stack } = navStore.getState().history;
  for (let i = stack.length - 1; i >= 0; i -= 1) {
    const v = stack[i];
    if (v?.kind !== "chat" || v.hostId !== hostId) continue;
    return chats.find((c) => c.sessionId === v.sessionId)?.workspacePath || null;
  }
  return null;
}

function Projects({ projects, onOpen }: { projects: Project[]; onOpen: (p: string) => void }) {
  return (
    <div className="cx-wts-projects">
      <h2 className="cx-wts-h">Projects</h2>
      {projects.length === 0 ? <p className="cx-wts-note">No projects on this machine</p> : null}
      <ul className="cx-wts-list">
        {projects.map((p) => (
          <li key={p.path}>
            <button type="button" className="cx-wts-project" onClick={() => onOpen(p.path)}>
              <IconFolder size={14} />
              <span className="cx-wts-name">{p.label}</span>
              <span className="cx-wts-path"><VisibleText text={p.path} /></span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

export default function WorktreesScreen({ hostId, deepLink, onOpenChat }: WorktreesScreenProps) {
  const chats = useScreenChats(hostId);
  const up = useHostHealth(hostId) === "up";
  const projects = useMemo(() => projectsOf(chats), [chats]);
  // Without a deep link the folder of the chat last visited here is opened, once.
  const preselect = useRef<string | null | undefined>(undefined);
  if (preselect.current === undefined) preselect.current = deepLink ? null : lastVisitedFolder(hostId, chats);
  const [repo, setRepo] = useState<string | null>(deepLink?.repoPath ?? preselect.current);
  const [review, setReview] = useState<ReviewTarget | null>(
    deepLink?.branch ? { branch: deepLink.branch, worktreePath: deepLink.worktreePath ?? null } : null,
  );
  const project = repo === null ? null : (projects.find((p) => p.path === repo) ?? { path: repo, label: repo.split(/[\\/]/).filter(Boolean).pop() ?? repo, lastActivityMs: 0 });
  return (
    <div className="cx-wts" data-screen="worktrees">
      {project === null ? (
        <Projects projects={projects} onOpen={setRepo} />
      ) : review === null ? (
        <RepoView hostId={hostId} up={up} project={project} chats={chats} onBack={() => setRepo(null)} onReview={setReview} onOpenChat={onOpenChat} />
      ) : (
        <ReviewView hostId={hostId} up={up} project={project} chats={chats} target={review} onBack={() => setReview(null)} />
      )}
    </div>
  );
}
