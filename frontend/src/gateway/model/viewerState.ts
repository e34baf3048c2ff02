// The methods that keep what the user decides about a chat (its name, archive, pin, last seen)
// and about its project on the machine that holds it.
export type ViewerStateMethod =
  | "session.set_title" | "session.set_hidden" | "session.set_pinned" | "session.set_last_seen"
  | "workspace.set_label" | "workspace.set_hidden";
