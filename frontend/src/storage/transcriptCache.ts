// The transcript cache in the browser database "vgw-cache": the newest conversations'
// timelines so that an open chat shows at once after a reload. The five most recently used
// records are also kept in memory. A database that cannot be opened turns the cache off.
import { transcriptDb } from "./keys";
import {
  estimateSize, transcriptMaxBytes, transcriptMaxRecords, transcriptMaxTotal, transcriptMemoryRecords,
} from "./model/estimate";

interface TranscriptRecord {
  key: string;
  hostId: string;
  sessionId: string;
  savedAtMs: number;
  meta: unknown;
  lastSeq: number;
  timeline: object;
  bytes: number;
}

const recordKey = (host: string, session: string) => `${host} ${session}`;

function done(req: IDBRequest | IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    if ("oncomplete" in req) {
      req.oncomplete = () => resolve();
      req.onerror = () => reject(req.error);
      req.onabort = () => reject(req.error);
    } else {
      req.onsuccess = () => resolve();
      req.onerror = () => reject(req.error);
    }
  });
}

export class TranscriptCache {
  #db: Promise<IDBDatabase | null> | null = null;
  #off = false;
  #memory = new Map<string, TranscriptRecord>();
  #forgotten = new Set<string>();

  constructor(private readonly factory: () => IDBFactory | undefined = () => globalThis.indexedDB) {}

  #open(): Promise<IDBDatabase | null> {
    if (this.#off) return Promise.resolve(null);
    this.#db ??= new Promise<IDBDatabase | null>((resolve) => {
      let req: IDBOpenDBRequest;
      try {
        const f = this.factory();
        if (!f) throw new Error("no database");
        req = f.open(transcriptDb.name, transcriptDb.version);
      } catch {
        this.#off = true;
        resolve(null);
        return;
      }
      req.onupgradeneeded = () => {
        const db = req.result;
        if (db.objectStoreNames.contains(transcriptDb.store)) db.deleteObjectStore(transcriptDb.store);
        const store = db.createObjectStore(transcriptDb.store, { keyPath: "key" });
        store.createIndex("savedAtMs", "savedAtMs");
        store.createIndex("savedAtMs+bytes", ["savedAtMs", "bytes"]);
      };
      req.onblocked = () => {
        this.#off = true;
        resolve(null);
      };
      req.onerror = () => {
        this.#off = true;
        resolve(null);
      };
      req.onsuccess = () => {
        const db = req.result;
        db.onversionchange = () => {
          db.close();
          this.#db = null;
        };
        resolve(db);
      };
    });
    return this.#db;
  }

  #remember(r: TranscriptRecord): void {
    this.#memory.delete(r.key);
    this.#memory.set(r.key, r);
    while (this.#memory.size > transcriptMemoryRecords) {
      const oldest = this.#memory.keys().next().value as string;
      this.#memory.delete(oldest);
    }
  }

  async read(host: string, session: string): Promise<TranscriptRecord | null> {
    const key = recordKey(host, session);
    const mem = this.#memory.get(key);
    if (mem) {
      this.#remember(mem);
      return mem;
    }
    const db = await this.#open();
    if (!db) return null;
    try {
      const tx = db.transaction(transcriptDb.store, "readonly");
      const req = tx.objectStore(transcriptDb.store).get(key);
      await done(req);
      const r = req.result as Partial<TranscriptRecord> | undefined;
      if (!r || typeof r.key !== "string" || typeof r.savedAtMs !== "number" || typeof r.timeline !== "object" || r.timeline === null) {
        return null;
      }
      this.#remember(r as TranscriptRecord);
      return r as TranscriptRecord;
    } catch {
      return null;
    }
  }

  async save(host: string, session: string, timeline: object, meta: unknown, lastSeq: number): Promise<void> {
    const key = recordKey(host, session);
    if (this.#forgotten.has(key)) return;
    const bytes = estimateSize(timeline, transcriptMaxBytes);
    const db = await this.#open();
    // A forget may have come while the database was opening: it wins over this save.
    if (!db || this.#forgotten.has(key)) return;
    try {
      const tx = db.transaction(transcriptDb.store, "readwrite");
      const store = tx.objectStore(transcriptDb.store);
      if (bytes > transcriptMaxBytes) {
        this.#memory.delete(key);
        store.delete(key);
        await done(tx);
        return;
      }
      const record: TranscriptRecord = { key, hostId: host, sessionId: session, savedAtMs: Date.now(), meta, lastSeq, timeline, bytes };
      store.put(record);
      this.#remember(record);
      let count = 0;
      let total = 0;
      const cursorReq = store.index("savedAtMs+bytes").openCursor(null, "prev");
      cursorReq.onsuccess = () => {
        const cursor = cursorReq.result;
        if (!cursor) return;
        count += 1;
        total += (cursor.value as TranscriptRecord).bytes || 0;
        if (count > transcriptMaxRecords || total > transcriptMaxTotal) {
          this.#memory.delete((cursor.value as TranscriptRecord).key);
          cursor.delete();
        }
        cursor.continue();
      };
      await done(tx);
    } catch {
      /* database errors during a save are ignored */
    }
  }

  async forget(host: string, session: string): Promise<void> {
    const key = recordKey(host, session);
    this.#memory.delete(key);
    this.#forgotten.add(key);
    const db = await this.#open();
    if (!db) return;
    try {
      const tx = db.transaction(transcriptDb.store, "readwrite");
      tx.objectStore(transcriptDb.store).delete(key);
      await done(tx);
    } catch {
      /* ignored */
    }
  }

  /** Keys of the stored records, newest first (for inspection). */
  async storedKeys(): Promise<string[]> {
    const db = await this.#open();
    if (!db) return [];
    const tx = db.transaction(transcriptDb.store, "readonly");
    const req = tx.objectStore(transcriptDb.store).index("savedAtMs").getAll();
    await done(req);
    return (req.result as TranscriptRecord[]).sort((a, b) => b.savedAtMs - a.savedAtMs).map((r) => r.key);
  }
}

export const transcriptCache = new TranscriptCache();
