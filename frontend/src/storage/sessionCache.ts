// The session-list cache: the last list of each host, shown first after a reload.
import { keys } from "./keys";
import {
  isCachedSession, sessionCacheFromBare, sessionCacheToBare, sessionsFingerprint, type CachedSession, type HostSessions,
} from "./model/sessionCache";
import { onPageHide, PendingWrite, readJson, removeKey, writeJson } from "./storage";

const sessionCacheSaveEveryMs = 30_000;

class SessionListCache {
  #entries: Record<string, HostSessions> | null = null;
  #prints = new Map<string, string>();
  #lastSave = 0;
  #pending = new PendingWrite(() => this.save());

  constructor() {
    onPageHide(() => this.flush());
  }

  #load(): Record<string, HostSessions> {
    if (this.#entries === null) {
      removeKey(keys.sessionsCacheOld);
      this.#entries = sessionCacheFromBare(readJson(keys.sessionsCache));
      for (const [host, e] of Object.entries(this.#entries)) this.#prints.set(host, sessionsFingerprint(e.sessions));
    }
    return this.#entries;
  }

  get(host: string): HostSessions | undefined {
    return this.#load()[host];
  }

  /** After a successful fetch of a host's list. */
  record(host: string, sessions: Array<Record<string, unknown>>, nowMs = Date.now()): void {
    const entries = this.#load();
    const kept = sessions.filter(isCachedSession) as CachedSession[];
    entries[host] = { fetchedAtMs: nowMs, sessions: kept, icons: entries[host]?.icons ?? {} };
    const print = sessionsFingerprint(sessions);
    if (this.#prints.get(host) === print) return;
    this.#prints.set(host, print);
    this.#schedule(nowMs);
  }

  #schedule(nowMs: number): void {
    this.#pending.arm(Math.max(0, this.#lastSave + sessionCacheSaveEveryMs - nowMs));
  }

  flush(): void {
    this.#pending.flush();
  }

  save(): void {
    this.#lastSave = Date.now();
    writeJson(keys.sessionsCache, sessionCacheToBare(this.#load()));
  }

  /** The known hosts changed: forget the others and save at once. */
  keepHosts(hostIds: string[]): void {
    const entries = this.#load();
    const known = new Set(hostIds);
    let changed = false;
    for (const host of Object.keys(entries)) {
      if (!known.has(host)) {
        delete entries[host];
        this.#prints.delete(host);
        changed = true;
      }
    }
    if (changed) {
      this.#pending.cancel();
      this.save();
    }
  }
}

export const sessionListCache = new SessionListCache();
