// A `setImmediate` for the page where the engine has none (every browser engine), so that
// React's scheduler, which takes `setImmediate` when there is one, queues its tasks as messages
// posted to this window instead of through a MessageChannel: WebKit routes a message port's
// messages through its network process (six IPC messages, about a millisecond each here),
// where a message posted to the window stays in the web process. Imported before React.

const mark = "palvenor:immediate";

type Immediate = (run: (...args: unknown[]) => void, ...args: unknown[]) => number;

/** Installs the page's `setImmediate` on `scope` unless it has one; returns whether it did. */
export function installImmediateTasks(scope: Window & typeof globalThis = window): boolean {
  const own = scope as unknown as { setImmediate?: unknown; clearImmediate?: unknown };
  if (typeof own.setImmediate === "function") return false;
  const queue: Array<{ id: number; run: () => void }> = [];
  let nextId = 1;
  scope.addEventListener(
    "message",
    (event) => {
      if (event.source !== scope || event.data !== mark) return;
      // The page's own listeners never see these.
      event.stopImmediatePropagation();
      const task = queue.shift();
      task?.run();
    },
    true,
  );
  const setImmediate: Immediate = (run, ...args) => {
    const id = nextId++;
    queue.push({ id, run: () => run(...args) });
    scope.postMessage(mark, "*");
    return id;
  };
  own.setImmediate = setImmediate;
  own.clearImmediate = (id: number) => {
    const at = queue.findIndex((t) => t.id === id);
    if (at >= 0) queue[at]!.run = () => {};
  };
  return true;
}

installImmediateTasks();
