// The page's side of the Markdown parsing worker: which texts go to the worker in what order,
// which trees came back, and who waits for them. Texts a mounted view waits for go first;
// texts wanted ahead (rows about to scroll in) follow, the newest request replacing the
// older one, so a fast scroll never leaves the worker busy with rows already passed. Few
// requests are out at once for the same reason.
import { isObj } from "../../model/json";
import { RenderCache } from "../../../ui/model/renderCache";

export interface ParseRequest {
  id: number;
  text: string;
}

/** A worker's reply: the tree (with what else the worker made of the text) or why it failed. */
export type ParseReply = { id: number; tree: unknown; coloured?: unknown } | { id: number; error: string };

/** A request as the worker receives it; null when the message is not one. */
export function readRequest(data: unknown): ParseRequest | null {
  return isObj(data) && typeof data.id === "number" && typeof data.text === "string" ? { id: data.id, text: data.text } : null;
}

/** A reply as the page receives it; null when the message is not one. */
export function readReply(data: unknown): ParseReply | null {
  if (!isObj(data) || typeof data.id !== "number") return null;
  if (typeof data.error === "string") return { id: data.id, error: data.error };
  return "tree" in data ? { id: data.id, tree: data.tree } : null;
}

export const parseInFlight = 4;
export const parsedTreeEntries = 600;
export const parsedTreeBudget = 3_000_000;
/** Texts remembered as failing in the worker: the oldest is forgotten past this many (it is
 * then sent once more and refused again, which costs a parse, never a wrong tree). */
export const refusedEntries = 200;

export class ParseQueue<T> {
  private nextId = 1;
  private readonly sent = new Map<number, string>();
  private readonly sentTexts = new Set<string>();
  private queue: string[] = [];
  private readonly waiting = new Map<string, Set<() => void>>();
  // Bounded by count and by total text like the trees.
  private readonly refused: RenderCache<true>;
  private broken = false;
  readonly trees: RenderCache<T>;

  constructor(
    private readonly send: (r: ParseRequest) => void,
    private readonly readTree: (tree: unknown) => T | null,
    private readonly maxInFlight = parseInFlight,
    trees = new RenderCache<T>(parsedTreeBudget, parsedTreeEntries),
  ) {
    this.trees = trees;
    this.refused = new RenderCache<true>(parsedTreeBudget, refusedEntries);
  }

  /** False once the worker failed: everything is parsed where it is shown from then on. */
  get working(): boolean {
    return !this.broken;
  }

  /** Whether the text's tree can come from the worker: it is not known to fail there, and the
   * tree cache would keep it, as would the refused texts should it fail (a text either drops
   * would be asked for again at every render). */
  canParse(text: string): boolean {
    return !this.broken && this.refused.get(text) === undefined && this.trees.keeps(text) && this.refused.keeps(text);
  }

  /** Wants these texts parsed ahead, in this order, replacing the previous ahead request
   * (texts a view waits for stay first). */
  ahead(texts: readonly string[]): void {
    if (this.broken) return;
    const front = this.queue.filter((t) => this.waiting.has(t));
    const seen = new Set(front);
    for (const t of texts) {
      if (seen.has(t) || this.sentTexts.has(t) || !this.canParse(t) || this.trees.get(t) !== undefined) continue;
      seen.add(t);
      front.push(t);
    }
    this.queue = front;
    this.pump();
  }

  /** A view waits for this text's tree: it goes first and `ready` runs once it is there (or
   * the worker could not give it). Returns the function that stops the waiting. */
  need(text: string, ready: () => void): () => void {
    let set = this.waiting.get(text);
    if (!set) this.waiting.set(text, (set = new Set()));
    set.add(ready);
    // The worker may have failed after the view decided to wait: it hears so at once.
    if (this.broken) queueMicrotask(() => this.wake(text));
    else if (!this.sentTexts.has(text)) {
      this.queue = [text, ...this.queue.filter((t) => t !== text)];
      this.pump();
    }
    return () => {
      const s = this.waiting.get(text);
      s?.delete(ready);
      if (s && s.size === 0) this.waiting.delete(text);
    };
  }

  /** Takes a reply from the worker. */
  receive(reply: ParseReply): void {
    const text = this.sent.get(reply.id);
    if (text === undefined) return;
    this.sent.delete(reply.id);
    this.sentTexts.delete(text);
    const tree = "tree" in reply ? this.readTree(reply.tree) : null;
    if (tree === null) this.refused.put(text, true);
    else this.trees.put(text, tree);
    this.wake(text);
    this.pump();
  }

  /** The worker is gone: every waiting view is told, and nothing is sent again. */
  fail(): void {
    this.broken = true;
    this.queue = [];
    this.sent.clear();
    this.sentTexts.clear();
    for (const text of [...this.waiting.keys()]) this.wake(text);
  }

  private wake(text: string): void {
    const set = this.waiting.get(text);
    if (!set) return;
    this.waiting.delete(text);
    for (const f of set) f();
  }

  private pump(): void {
    while (!this.broken && this.sent.size < this.maxInFlight && this.queue.length > 0) {
      const text = this.queue.shift()!;
      if (this.trees.get(text) !== undefined) {
        this.wake(text);
        continue;
      }
      const id = this.nextId++;
      this.sent.set(id, text);
      this.sentTexts.add(text);
      try {
        this.send({ id, text });
      } catch {
        this.fail();
      }
    }
  }
}
