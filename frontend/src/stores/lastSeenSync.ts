// Sends back to the gateways, in small batches, how far the user has seen each conversation.
import { splitConversationKey } from "./model/conversationStatus";

const lastSeenFlushDelayMs = 1500;

interface LastSeenDeps {
  isUp(host: string): boolean;
  send(host: string, sessionId: string, seq: number): Promise<unknown>;
}

export class LastSeenSync {
  #waiting = new Map<string, number>();
  #timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly deps: LastSeenDeps) {}

  get waiting(): ReadonlyMap<string, number> {
    return this.#waiting;
  }

  handOver(key: string, seq: number): void {
    if (!Number.isFinite(seq)) return;
    this.#put(key, seq);
    this.schedule();
  }

  schedule(): void {
    if (this.#timer !== null) return;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.flush();
    }, lastSeenFlushDelayMs);
  }

  /** A host came up: anything waiting for it goes out with the next batch. */
  hostUp(): void {
    if (this.#waiting.size > 0) this.schedule();
  }

  flush(): void {
    for (const [key, seq] of [...this.#waiting]) {
      const [host, sessionId] = splitConversationKey(key);
      if (!this.deps.isUp(host)) continue;
      this.#waiting.delete(key);
      this.deps.send(host, sessionId, seq).catch(() => this.#put(key, seq));
    }
  }

  #put(key: string, seq: number): void {
    const old = this.#waiting.get(key);
    this.#waiting.set(key, old === undefined ? seq : Math.max(old, seq));
  }
}
