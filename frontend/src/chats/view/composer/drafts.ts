// The composer's drafts, one per chat, kept in local storage 300 ms after the latest change.
import { keys } from "../../../storage/keys";
import { draftsFromBare, type Draft } from "../../../storage/model/records";
import { Persisted } from "../../../storage/storage";

let store: Persisted<Record<string, Draft>> | null = null;

function drafts(): Persisted<Record<string, Draft>> {
  store ??= new Persisted<Record<string, Draft>>({
    key: keys.drafts,
    toBare: (d) => d,
    fromBare: draftsFromBare,
    writeDelayMs: 300,
  });
  return store;
}

export function draftText(key: string): string {
  const d = drafts().get()[key];
  return d === undefined ? "" : typeof d === "string" ? d : d.text;
}

export function setDraftText(key: string, text: string): void {
  const all = { ...drafts().get() };
  if (text === "") delete all[key];
  else all[key] = text;
  drafts().set(all);
}
