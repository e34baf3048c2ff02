import { describe, expect, it } from "vitest";
import { installImmediateTasks } from "./immediateTasks";

type Scope = Window & typeof globalThis & { setImmediate: (run: () => void) => number; clearImmediate: (id: number) => void };

// A window without setImmediate whose posted messages come back as tasks from itself.
function windowWithoutImmediate(): Scope {
  const scope = new EventTarget() as unknown as Scope;
  Object.assign(scope, {
    postMessage: (data: unknown) =>
      setTimeout(() => {
        const event = new MessageEvent("message", { data });
        Object.defineProperty(event, "source", { value: scope });
        scope.dispatchEvent(event);
      }, 0),
  });
  return scope;
}

const settled = () => new Promise((r) => setTimeout(r, 20));

describe("the page's setImmediate", () => {
  it("runs its tasks in order, each after the microtasks queued before it, and drops a cleared one", async () => {
    const scope = windowWithoutImmediate();
    expect(installImmediateTasks(scope)).toBe(true);
    const ran: string[] = [];
    scope.setImmediate(() => ran.push("a"));
    const b = scope.setImmediate(() => ran.push("b"));
    scope.setImmediate(() => ran.push("c"));
    queueMicrotask(() => ran.push("microtask"));
    scope.clearImmediate(b);
    expect(ran).toEqual([]);
    await settled();
    expect(ran).toEqual(["microtask", "a", "c"]);
  });

  it("keeps its messages from the page's own listeners, not the page's messages", async () => {
    const scope = windowWithoutImmediate();
    installImmediateTasks(scope);
    const seen: unknown[] = [];
    scope.addEventListener("message", (e) => seen.push((e as MessageEvent).data));
    scope.setImmediate(() => {});
    scope.postMessage("the page's own", "*");
    await settled();
    expect(seen).toEqual(["the page's own"]);
  });

  it("leaves an engine's own setImmediate in place", () => {
    const scope = windowWithoutImmediate();
    const own = () => 0;
    Object.assign(scope, { setImmediate: own });
    expect(installImmediateTasks(scope)).toBe(false);
    expect(scope.setImmediate).toBe(own);
  });
});
