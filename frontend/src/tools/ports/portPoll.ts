// The long poll of one machine's listening ports (`port.list`): a full read first, then reads
// that wait up to 20 s for the next revision. A gateway without the method (or with ports off)
// makes the machine `unavailable` and ends the poll; other failures keep the ports, show the
// error and try again after a wait that doubles from 1 s up to 30 s, with a full read.
// Answers that bring nothing new are followed by a pause, so that a gateway that does not
// wait is not asked in a tight loop.
import { portList, type PortListParams, type PortRecord } from "../../gateway/api/ports";
import { errorText, memberOf } from "../../gateway/model/errors";
import type { PortMode } from "./model/forwards";

export type { PortMode };

export interface PortEntry {
  mode: PortMode;
  ports: PortRecord[] | null;
  error: string | null;
}

const longPollWaitMs = 20_000;
const firstBackoffMs = 1_000;
const maxBackoffMs = 30_000;

/** Codes after which this machine's ports are not asked for again. */
const endsThePoll = (err: unknown) => {
  const code = memberOf(err, "code");
  return code === -32601 || code === -32011;
};

interface PollDeps {
  list: (params: PortListParams) => Promise<unknown>;
  /** Waits, or resolves at once when the poll is stopped. */
  sleep: (ms: number, stop: AbortSignal) => Promise<void>;
  stop: AbortSignal;
  onEntry: (e: PortEntry) => void;
}

export async function pollPorts(mode: "direct" | "forward", start: PortRecord[] | null, d: PollDeps): Promise<void> {
  let entry: PortEntry = { mode, ports: start, error: null };
  let backoff = firstBackoffMs;
  let rev: string | number | null | undefined;
  while (!d.stop.aborted) {
    try {
      const params = rev === undefined || rev === null ? {} : { since: rev, wait_ms: longPollWaitMs };
      const answer = portList(await d.list(params));
      if (d.stop.aborted) return;
      backoff = firstBackoffMs;
      const unchanged = answer.rev === rev;
      if (!unchanged || entry.error !== null) {
        entry = { mode, ports: answer.ports, error: null };
        d.onEntry(entry);
      }
      rev = answer.rev;
      // A gateway that answers at once with nothing new (or gives no revision to wait on) is
      // not asked again straight away.
      if (rev === null) await d.sleep(longPollWaitMs, d.stop);
      else if (unchanged) await d.sleep(firstBackoffMs, d.stop);
    } catch (err) {
      if (d.stop.aborted) return;
      if (endsThePoll(err)) {
        d.onEntry({ mode: "unavailable", ports: entry.ports, error: null });
        return;
      }
      entry = { ...entry, error: errorText(err) };
      d.onEntry(entry);
      rev = undefined;
      await d.sleep(backoff, d.stop);
      backoff = Math.min(backoff * 2, maxBackoffMs);
    }
  }
}

/** A wait that a stop ends at once. */
export function stoppableSleep(ms: number, stop: AbortSignal): Promise<void> {
  return new Promise((done) => {
    if (stop.aborted) return done();
    const t = setTimeout(finish, ms);
    function finish() {
      clearTimeout(t);
      stop.removeEventListener("abort", finish);
      done();
    }
    stop.addEventListener("abort", finish);
  });
}
