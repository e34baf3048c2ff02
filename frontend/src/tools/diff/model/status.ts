// The words for the one-letter file statuses of a list of changes, shown as the letter's title.
export const fileStatusTitle: Record<string, string> = { A: "added", M: "modified", D: "deleted", R: "renamed" };
