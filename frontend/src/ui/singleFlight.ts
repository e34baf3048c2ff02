// One run of a form's action at a time: a second submit that comes before the next render (Enter
// again, a double click, two submits in one task) is dropped instead of sending twice. Disabled
// buttons alone cannot do this, since they only disable once React has rendered.
import { useRef } from "react";

export function useSingleFlight<A extends unknown[]>(action: (...args: A) => Promise<void>): (...args: A) => Promise<void> {
  const running = useRef(false);
  const latest = useRef(action);
  latest.current = action;
  const run = useRef(async (...args: A) => {
    if (running.current) return;
    running.current = true;
    try {
      await latest.current(...args);
    } finally {
      running.current = false;
    }
  });
  return run.current;
}
