// A set of callbacks delivered to in order. Each delivery walks a copy of the set taken at
// that moment and skips callbacks removed meanwhile; a throwing callback is rethrown in its
// own microtask so that the others still run and the global error handler sees it.

export class Subscribers<T> {
  #set = new Set<(value: T) => void>();

  get size(): number {
    return this.#set.size;
  }

  add(cb: (value: T) => void): () => void {
    this.#set.add(cb);
    return () => {
      this.#set.delete(cb);
    };
  }

  deliver(value: T): void {
    for (const cb of [...this.#set]) {
      if (!this.#set.has(cb)) continue;
      try {
        cb(value);
      } catch (err) {
        queueMicrotask(() => {
          throw err;
        });
      }
    }
  }
}
