import { describe, expect, it } from "vitest";
import { ChunkList } from "./chunkList";

const range = (n: number) => Array.from({ length: n }, (_, i) => i);

describe("ChunkList", () => {
  it.each([0, 1, 63, 64, 65, 200])("holds %i items in order and back as the same array", (n) => {
    const a = range(n);
    const l = ChunkList.from(a);
    expect(l.length).toBe(n);
    expect([...l]).toEqual(a);
    expect(l.toArray()).toBe(a);
    expect(ChunkList.of(a)).toBe(l);
    expect([l.get(-1), l.get(n)]).toEqual([undefined, undefined]);
  });

  it.each([
    { name: "a change in the middle", n: 200, run: (d: ReturnType<ChunkList<number>["edit"]>) => d.set(130, -1), lowest: 130 },
    { name: "appends across a chunk edge", n: 63, run: (d: ReturnType<ChunkList<number>["edit"]>) => [1, 2, 3].forEach((x) => d.push(x)), lowest: 63 },
    { name: "a change and an append", n: 100, run: (d: ReturnType<ChunkList<number>["edit"]>) => (d.push(7), d.set(5, 9)), lowest: 5 },
  ])("$name: the base stays, the draft's list records the lowest change", ({ n, run, lowest }) => {
    const base = ChunkList.from(range(n));
    const d = base.edit();
    run(d);
    const next = d.finish();
    expect([...base]).toEqual(range(n));
    const want = range(n);
    run({ set: (i: number, v: number) => (want[i] = v), push: (v: number) => want.push(v) } as never);
    expect(next.toArray()).toEqual(want);
    expect(next.changedSince(base)).toBe(lowest);
    expect(base.changedSince(next)).toBeUndefined();
    expect(ChunkList.of(next.toArray())).toBe(next);
  });

  it("a draft without changes gives the base; setting the same item is no change", () => {
    const base = ChunkList.from(range(10));
    const d = base.edit();
    d.set(3, 3);
    d.set(99, 1);
    expect(d.finish()).toBe(base);
    expect(base.changedSince(base)).toBe(10);
  });

  it("head keeps the first items and records where it was cut", () => {
    const base = ChunkList.from(range(150));
    expect(base.head(200)).toBe(base);
    expect(base.head(0).length).toBe(0);
    const h = base.head(70);
    expect([...h]).toEqual(range(70));
    expect(h.changedSince(base)).toBe(70);
  });

  it("the lowest change is the smallest over a chain of versions, and the chain is bounded", () => {
    const first = ChunkList.from(range(100));
    let l = first;
    const versions = [first];
    for (let i = 0; i < 40; i += 1) {
      const d = l.edit();
      d.set(i === 2 ? 10 : 90, -i);
      l = d.finish();
      versions.push(l);
    }
    expect(versions[5]!.changedSince(versions[4]!)).toBe(90);
    expect(versions[5]!.changedSince(versions[1]!)).toBe(10);
    expect(l.changedSince(versions[30]!)).toBe(90);
    // Too far back: unknown, so derived views start over.
    expect(l.changedSince(first)).toBeUndefined();
  });

  it("a replacing array records its first difference from the list it replaced", () => {
    const base = ChunkList.from(range(100));
    const a = range(100);
    a[42] = -1;
    expect(ChunkList.from(a, base).changedSince(base)).toBe(42);
    expect(ChunkList.from(range(3), base, 0).changedSince(base)).toBe(0);
  });
});
