// Which listed chat a chat was started from: its `parent`, found on the chat's own machine
// first, else a chat of that id on another machine (a chat may start sub-chats elsewhere).
import { isObj, type Json } from "./json";

export interface ForkRow {
  hostId: string;
  sessionId: string;
  parent: Json | null;
}

const parentId = (r: ForkRow): string | null => (isObj(r.parent) && typeof r.parent.session_id === "string" ? r.parent.session_id : null);

/** Each row's parent among the rows; rows whose parent is not listed (or is themselves) have none. */
export function parentsInList<R extends ForkRow>(rows: readonly R[]): Map<R, R> {
  const byKey = new Map(rows.map((r) => [`${r.hostId}\u0000${r.sessionId}`, r]));
  const byId = new Map<string, R>();
  for (const r of rows) if (!byId.has(r.sessionId)) byId.set(r.sessionId, r);
  const out = new Map<R, R>();
  for (const r of rows) {
    const id = parentId(r);
    if (id === null || id === r.sessionId) continue;
    const parent = byKey.get(`${r.hostId}\u0000${id}`) ?? byId.get(id);
    if (parent && parent !== r) out.set(r, parent);
  }
  return out;
}
