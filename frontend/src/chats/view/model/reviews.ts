// How a review another agent runs of a chat reads in the chat's details.

/** A review's state word: archived, done, reviewing or waiting. */
export function reviewStateWord(r: { archived: boolean; state: string }): string {
  if (r.archived) return "archived";
  if (r.state === "running") return "reviewing";
  if (r.state === "requires_action") return "waiting";
  return "done";
}

/** The reviewed chat reads "Reviewing " + its title, without a leading "Review: ". */
export function reviewTitle(title: string, origin: boolean): string {
  return origin ? `Reviewing ${title.replace(/^Review: /, "")}` : title;
}

