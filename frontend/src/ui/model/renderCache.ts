// A cache of rendered Markdown trees keyed by their text, bounded by count and total text.

const renderCacheEntries = 300;
export const renderCacheBudget = 5_000_000;
export const renderCachePhoneBudget = 1_000_000;
export const renderCacheHiddenBudget = 1_000_000;

export class RenderCache<T> {
  private readonly entries = new Map<string, T>();
  private total = 0;

  constructor(
    private readonly budget = renderCacheBudget,
    private readonly maxEntries = renderCacheEntries,
  ) {}

  get(text: string): T | undefined {
    return this.entries.get(text);
  }

  /** Removes a stored tree and gives it back: for trees that can be in one place at a time,
   * such as DOM nodes, which the caller puts back when it lets them go. */
  take(text: string): T | undefined {
    const tree = this.entries.get(text);
    if (tree !== undefined) {
      this.entries.delete(text);
      this.total -= text.length;
    }
    return tree;
  }

  /** Whether a tree of this text would be kept: texts longer than a quarter of the budget are not. */
  keeps(text: string): boolean {
    return text.length <= this.budget / 4;
  }

  /** Stores a tree; texts the cache does not keep are dropped. */
  put(text: string, tree: T): void {
    if (!this.keeps(text)) return;
    if (this.entries.has(text)) {
      this.entries.delete(text);
      this.total -= text.length;
    }
    this.entries.set(text, tree);
    this.total += text.length;
    this.trim(this.budget);
  }

  /** Drops the oldest entries until both limits hold for the given budget. */
  trim(budget: number): void {
    for (const key of this.entries.keys()) {
      if (this.entries.size <= this.maxEntries && this.total <= budget) break;
      this.entries.delete(key);
      this.total -= key.length;
    }
  }

  get size(): number {
    return this.entries.size;
  }

  get textLength(): number {
    return this.total;
  }
}
