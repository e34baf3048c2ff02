import { describe, expect, it } from "vitest";
import { IDBFactory } from "fake-indexeddb";
import { TranscriptCache } from "./transcriptCache";

const timeline = (n: number) => ({ items: Array.from({ length: n }, (_, i) => ({ i })) });

describe("transcript cache", () => {
  it("a forty-first transcript drops the oldest", async () => {
    const db = new IDBFactory();
    const cache = new TranscriptCache(() => db);
    let now = 1000;
    const realNow = Date.now;
    Date.now = () => now++;
    try {
      for (let i = 0; i < 41; i += 1) await cache.save("local", `s${i}`, timeline(1), { title: `t${i}` }, i);
    } finally {
      Date.now = realNow;
    }
    const stored = await new TranscriptCache(() => db).storedKeys();
    expect(stored).toHaveLength(40);
    expect(stored).not.toContain("local s0");
    expect(stored[0]).toBe("local s40");
  });

  it("a record above 2,000,000 is not stored and deletes the older one", async () => {
    const db = new IDBFactory();
    const cache = new TranscriptCache(() => db);
    await cache.save("local", "s", timeline(2), null, 1);
    await cache.save("local", "s", { text: "x".repeat(2_000_001) }, null, 2);
    expect(await new TranscriptCache(() => db).read("local", "s")).toBeNull();
  });

  it("a conversation forgotten in this page load is not saved again", async () => {
    const db = new IDBFactory();
    const cache = new TranscriptCache(() => db);
    await cache.save("local", "s", timeline(1), null, 1);
    await cache.forget("local", "s");
    await cache.save("local", "s", timeline(1), null, 2);
    expect(await cache.read("local", "s")).toBeNull();
    expect(await new TranscriptCache(() => db).storedKeys()).toEqual([]);
  });

  it("a forget that comes while a save waits for the database is not undone by that save", async () => {
    const db = new IDBFactory();
    const cache = new TranscriptCache(() => db);
    const saving = cache.save("local", "s", timeline(1), null, 1);
    await cache.forget("local", "s");
    await saving;
    expect(await cache.read("local", "s")).toBeNull();
    expect(await new TranscriptCache(() => db).storedKeys()).toEqual([]);
  });

  it("reads the newest five from memory and rejects malformed records", async () => {
    const db = new IDBFactory();
    const cache = new TranscriptCache(() => db);
    await cache.save("local", "s", timeline(3), { m: 1 }, 7);
    expect(await cache.read("local", "s")).toMatchObject({ key: "local s", hostId: "local", sessionId: "s", lastSeq: 7, meta: { m: 1 } });
    const other = new TranscriptCache(() => db);
    await other.save("local", "bad", timeline(1), null, 1);
    const tx = (await new Promise<IDBDatabase>((r) => {
      const req = db.open("vgw-cache", 2);
      req.onsuccess = () => r(req.result);
    })).transaction("transcripts", "readwrite");
    tx.objectStore("transcripts").put({ key: "local bad", savedAtMs: "yesterday", timeline: {} });
    await new Promise((r) => (tx.oncomplete = r));
    expect(await new TranscriptCache(() => db).read("local", "bad")).toBeNull();
  });

  it("a database that cannot be opened turns the cache off", async () => {
    const cache = new TranscriptCache(() => {
      throw new Error("no database");
    });
    await cache.save("local", "s", timeline(1), null, 1);
    expect(await cache.read("local", "s")).toBeNull();
  });
});
