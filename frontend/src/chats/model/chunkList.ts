// An immutable list kept in fixed-size chunks: changing, appending or cutting the end copies
// one chunk and the list of chunks, not the whole list, so that a streamed change to a long
// transcript costs the same as one to a short one. The plain array form is made on first use.
// Each list knows its recent ancestors by number, with the lowest index changed since each, so
// that what is derived from a list can redo only the changed end; numbers keep no list alive.
const chunkSize = 64;
const ancestryDepth = 16;

interface Ancestor {
  serial: number;
  lowest: number;
}

let lastSerial = 0;

/** Plain arrays made by lists, back to their list. */
const listOfArray = new WeakMap<readonly unknown[], object>();

// The drafts make lists through this (the constructor is the list's own).
let makeList: <T>(chunks: ReadonlyArray<readonly T[]>, length: number, ancestors: readonly Ancestor[]) => ChunkList<T>;

interface Origin {
  serial: number;
  ancestors: readonly Ancestor[];
}

function ancestry(base: Origin, lowest: number): Ancestor[] {
  const out = [{ serial: base.serial, lowest }];
  for (let i = 0; i < base.ancestors.length && out.length < ancestryDepth; i += 1) {
    const a = base.ancestors[i] as Ancestor;
    out.push({ serial: a.serial, lowest: Math.min(a.lowest, lowest) });
  }
  return out;
}

export class ChunkList<T> {
  readonly length: number;
  readonly #serial = ++lastSerial;
  /** Every chunk is full except the last, which is never empty. */
  readonly #chunks: ReadonlyArray<readonly T[]>;
  #array: readonly T[] | null;
  readonly #ancestors: readonly Ancestor[];

  private constructor(chunks: ReadonlyArray<readonly T[]>, length: number, array: readonly T[] | null, ancestors: readonly Ancestor[]) {
    this.#chunks = chunks;
    this.length = length;
    this.#array = array;
    this.#ancestors = ancestors;
  }

  static {
    makeList = (chunks, length, ancestors) => new ChunkList(chunks, length, null, ancestors);
  }

  static empty<T>(): ChunkList<T> {
    return new ChunkList<T>([], 0, null, []);
  }

  /** The lowest index that changed since `from`, when this list came from it recently; else undefined. */
  changedSince(from: ChunkList<T>): number | undefined {
    if (from === this) return this.length;
    for (const a of this.#ancestors) if (a.serial === from.#serial) return a.lowest;
    return undefined;
  }

  /** The list whose plain form the array is, if a list made it. */
  static of<T>(array: readonly T[]): ChunkList<T> | undefined {
    return listOfArray.get(array) as ChunkList<T> | undefined;
  }

  /**
   * A list of the array's items; the array becomes the list's plain form, so it must not change
   * afterwards. With `base`, the new list records that it replaced `base` from `lowest` on
   * (found by comparing when not given).
   */
  static from<T>(array: readonly T[], base?: ChunkList<T>, lowest?: number): ChunkList<T> {
    const chunks: T[][] = [];
    for (let i = 0; i < array.length; i += chunkSize) chunks.push(array.slice(i, i + chunkSize));
    let ancestors: Ancestor[] = [];
    if (base) {
      let low = lowest;
      if (low === undefined) {
        low = 0;
        const n = Math.min(base.length, array.length);
        while (low < n && base.get(low) === array[low]) low += 1;
      }
      ancestors = ancestry({ serial: base.#serial, ancestors: base.#ancestors }, low);
    }
    const list = new ChunkList(chunks, array.length, array, ancestors);
    listOfArray.set(array, list);
    return list;
  }

  get(i: number): T | undefined {
    if (!(i >= 0 && i < this.length)) return undefined;
    return (this.#chunks[Math.floor(i / chunkSize)] as readonly T[])[i % chunkSize];
  }

  /** The items as one array (made once, then kept). */
  toArray(): readonly T[] {
    if (this.#array === null) {
      const out: T[] = [];
      for (const c of this.#chunks) for (const x of c) out.push(x);
      this.#array = out;
      listOfArray.set(out, this);
    }
    return this.#array;
  }

  *[Symbol.iterator](): Iterator<T> {
    for (const c of this.#chunks) yield* c;
  }

  /** The first `n` items. */
  head(n: number): ChunkList<T> {
    if (n >= this.length) return this;
    if (n <= 0) return ChunkList.empty();
    const full = Math.floor(n / chunkSize);
    const chunks = this.#chunks.slice(0, full);
    const rest = n % chunkSize;
    if (rest > 0) chunks.push((this.#chunks[full] as readonly T[]).slice(0, rest));
    return new ChunkList(chunks, n, null, ancestry({ serial: this.#serial, ancestors: this.#ancestors }, n));
  }

  /** A draft for a batch of changes; the list itself never changes. */
  edit(): ChunkDraft<T> {
    return new ChunkDraft(this.#chunks, this.length, this, { serial: this.#serial, ancestors: this.#ancestors });
  }
}

/** A batch of changes to a list: the list of chunks and each chunk are copied on their first change only. */
export class ChunkDraft<T> {
  #chunks: ReadonlyArray<readonly T[]>;
  #ownSpine = false;
  readonly #own = new Set<number>();
  #length: number;
  readonly #base: ChunkList<T>;
  readonly #origin: Origin;
  #lowest = Infinity;

  constructor(chunks: ReadonlyArray<readonly T[]>, length: number, base: ChunkList<T>, origin: Origin) {
    this.#chunks = chunks;
    this.#length = length;
    this.#base = base;
    this.#origin = origin;
  }

  get length(): number {
    return this.#length;
  }

  get(i: number): T | undefined {
    if (!(i >= 0 && i < this.#length)) return undefined;
    return (this.#chunks[Math.floor(i / chunkSize)] as readonly T[])[i % chunkSize];
  }

  #spine(): T[][] {
    if (!this.#ownSpine) {
      this.#chunks = this.#chunks.slice();
      this.#ownSpine = true;
    }
    return this.#chunks as T[][];
  }

  #chunk(c: number): T[] {
    const spine = this.#spine();
    if (!this.#own.has(c)) {
      spine[c] = (spine[c] as T[]).slice();
      this.#own.add(c);
    }
    return spine[c] as T[];
  }

  set(i: number, v: T): void {
    if (!(i >= 0 && i < this.#length) || this.get(i) === v) return;
    this.#chunk(Math.floor(i / chunkSize))[i % chunkSize] = v;
    if (i < this.#lowest) this.#lowest = i;
  }

  push(v: T): void {
    if (this.#length < this.#lowest) this.#lowest = this.#length;
    const c = Math.floor(this.#length / chunkSize);
    if (this.#length % chunkSize === 0) {
      this.#spine().push([v]);
      this.#own.add(c);
    } else {
      this.#chunk(c).push(v);
    }
    this.#length += 1;
  }

  /** The list after the changes (the very base list when nothing changed). */
  finish(): ChunkList<T> {
    if (this.#lowest === Infinity) return this.#base;
    return makeList(this.#chunks, this.#length, ancestry(this.#origin, this.#lowest));
  }
}
