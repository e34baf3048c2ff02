// The composer's drafts, one per chat, kept in local storage 300 ms after the latest change:
// the text, and its reference tokens when it has any. Caret positions and attached images stay
// in memory.
import { keys } from "../../../storage/keys";
import { draftsFromBare, type Draft } from "../../../storage/model/records";
import { Persisted } from "../../../storage/storage";
import { validateMentions, type ComposerMention } from "../../model/mentions";
import { imageDataUrl } from "../model/urls";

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

interface DraftValue {
  text: string;
  mentions: ComposerMention[];
}

export function draftOf(key: string): DraftValue {
  const d = drafts().get()[key];
  if (d === undefined) return { text: "", mentions: [] };
  if (typeof d === "string") return { text: d, mentions: [] };
  return { text: d.text, mentions: validateMentions(d.text, d.mentions) };
}

export function setDraft(key: string, text: string, mentions: readonly ComposerMention[] = []): void {
  const all = { ...drafts().get() };
  if (text === "") delete all[key];
  else all[key] = mentions.length > 0 ? { text, mentions: mentions.map((m) => ({ ...m })) } : text;
  drafts().set(all);
}

const carets = new Map<string, { start: number; end: number }>();

export function rememberCaret(key: string, start: number, end: number): void {
  carets.set(key, { start, end });
}

/** The remembered selection clamped to the text, else the end. */
export function caretOf(key: string, length: number): { start: number; end: number } {
  const c = carets.get(key);
  if (!c) return { start: length, end: length };
  return { start: Math.min(c.start, length), end: Math.min(c.end, length) };
}

export interface Attachment {
  id: number;
  media_type: string;
  base64: string;
  name: string;
  /** The thumbnail's source, built once when the image is taken ("" when it is no raster image). */
  src: string;
}

let attachmentIds = 0;

/** An image attachment with the next page-wide id. */
export function newAttachment(media_type: string, base64: string, name: string): Attachment {
  attachmentIds += 1;
  return { id: attachmentIds, media_type, base64, name, src: imageDataUrl(media_type, base64) ?? "" };
}

const attachments = new Map<string, readonly Attachment[]>();

export const draftAttachments = (key: string): readonly Attachment[] => attachments.get(key) ?? [];

export function setDraftAttachments(key: string, list: readonly Attachment[]): void {
  if (list.length === 0) attachments.delete(key);
  else attachments.set(key, list);
}

type DraftListener = () => void;
const listeners = new Map<string, Set<DraftListener>>();

/** Calls `fn` whenever the draft of `key` is replaced from outside its composer. */
export function watchDraft(key: string, fn: DraftListener): () => void {
  const set = listeners.get(key) ?? new Set<DraftListener>();
  set.add(fn);
  listeners.set(key, set);
  return () => {
    set.delete(fn);
    if (set.size === 0) listeners.delete(key);
  };
}

/** Replaces a draft from outside its composer (a message that could not be sent put back), so
 * an open composer shows it at once. */
export function replaceDraft(key: string, text: string, mentions: readonly ComposerMention[], list: readonly Attachment[]): void {
  setDraft(key, text, mentions);
  setDraftAttachments(key, list);
  for (const fn of [...(listeners.get(key) ?? [])]) fn();
}

/** Adds an image to a draft from outside its composer (the browser preview's captures); an open
 * composer shows it at once. */
export function addDraftAttachment(key: string, attachment: Attachment): void {
  setDraftAttachments(key, [...draftAttachments(key), attachment]);
  for (const fn of [...(listeners.get(key) ?? [])]) fn();
}
