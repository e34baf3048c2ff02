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

/** Whether any review of the list is still under way (running, or waiting on its user). */
export function anyReviewUnderWay(list: { reviews: ReadonlyArray<{ archived: boolean; state: string }>; origin: { archived: boolean; state: string } | null } | undefined): boolean {
  if (!list) return false;
  return [...list.reviews, ...(list.origin ? [list.origin] : [])].some((r) => !r.archived && (r.state === "running" || r.state === "requires_action"));
}
