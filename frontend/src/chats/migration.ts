// Moves the viewer state that older versions kept in the browser onto the machines, once: runs
// whenever the machines or the chats change, until nothing is missing any more.
import type { MigrationRow, LegacyViewerState } from "./model/migration";
import { planMigration } from "./model/migration";
import type { ViewerStateMethod } from "../gateway/model/viewerState";
import type { Json } from "./model/json";

interface MigrationDeps {
  /** The migration has finished for good. */
  done(): boolean;
  legacy(): LegacyViewerState;
  /** Sends one planned change to its machine. */
  push(host: string, method: ViewerStateMethod, params: Json): Promise<unknown>;
  refetch(host: string): void;
  /** Marks the migration finished and removes the legacy values. */
  finish(): void;
}

export class ViewerStateMigration {
  readonly #deps: MigrationDeps;
  #running = false;
  #finished = false;

  constructor(deps: MigrationDeps) {
    this.#deps = deps;
  }

  /** One run; answers whether the migration finished. */
  async run(known: ReadonlySet<string>, answered: ReadonlySet<string>, rows: readonly MigrationRow[]): Promise<boolean> {
    if (this.#finished || this.#running || known.size === 0) return false;
    if (this.#deps.done()) {
      this.#finished = true;
      return false;
    }
    this.#running = true;
    try {
      const plan = planMigration(this.#deps.legacy(), known, answered, rows);
      if (plan.pushes.length === 0) {
        if (plan.pending) return false;
        return this.#finish();
      }
      let failed = false;
      const touched = new Set<string>();
      for (const p of plan.pushes) {
        touched.add(p.hostId);
        try {
          await this.#deps.push(p.hostId, p.method, p.params);
        } catch (err) {
          failed = true;
          console.warn("viewer-state migration:", p.word, "refused", err);
        }
      }
      for (const h of touched) this.#deps.refetch(h);
      if (failed || plan.pending) return false;
      return this.#finish();
    } finally {
      this.#running = false;
    }
  }

  #finish(): true {
    this.#finished = true;
    this.#deps.finish();
    return true;
  }
}
