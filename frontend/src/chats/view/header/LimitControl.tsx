// The usage-limit control of a chat whose agent waits for its plan's limit: the phrase, its
// explanation and the two actions, as an orange pill with its buttons (the header and the status
// bar) or as a small button that opens them in a panel (the narrow header).
import { useEffect, useRef, useState } from "react";
import { clockTime } from "../../../machines/model";
import { TextButton } from "../../../ui/buttons";
import { Popover } from "../../../ui/menu";
import { errorText } from "../../../gateway/model/errors";
import { errorToast } from "../../../ui/toasts";
import { alternativeTooltip, limitTexts, type LimitWait } from "../model/header";
import "./limit.css";

export interface LimitProps {
  limit: LimitWait;
  onContinue: (on: boolean) => Promise<void>;
  onContinueOn: ((a: string) => Promise<void>) | null;
}

function useMinuteClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(t);
  }, []);
  return now;
}

/** The limit's texts and its two actions: while one runs its word replaces the phrase, which
 * comes back 3 s after a success, at once after a failure (with the error as a notice). */
function useLimit({ limit, onContinue, onContinueOn }: LimitProps) {
  const now = useMinuteClock();
  const [busy, setBusy] = useState<string | null>(null);
  // The phrase comes back a while after a success; leaving the chat drops that timer.
  const phraseBack = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(phraseBack.current), []);
  const t = limitTexts(limit, now, (ms) => clockTime(ms, now));
  const alt = onContinueOn ? limit.alternatives[0] : undefined;
  const run = (shown: string, what: Promise<void>, fail: string) => {
    setBusy(shown);
    what.then(
      () => {
        clearTimeout(phraseBack.current);
        phraseBack.current = setTimeout(() => setBusy(null), 3000);
      },
      (err: unknown) => {
        setBusy(null);
        errorToast(`${fail}${errorText(err)}`);
      },
    );
  };
  const scheduled = typeof limit.resume_at_ms === "number";
  const buttons = (
    <>
      <TextButton
        size={24}
        disabled={busy !== null}
        onClick={() => run(scheduled ? "cancelling…" : "scheduling…", onContinue(!scheduled), `Couldn't ${scheduled ? "cancel" : "schedule"} the continue: `)}
      >
        {t.button}
      </TextButton>
      {alt ? (
        <TextButton size={24} disabled={busy !== null} title={alternativeTooltip(limit.alternatives)} onClick={() => run(`moving to ${alt.name}…`, onContinueOn?.(alt.account) ?? Promise.resolve(), `Couldn't continue on ${alt.name}: `)}>
          {`Continue on ${alt.name}`}
        </TextButton>
      ) : null}
    </>
  );
  return { phrase: busy ?? t.phrase, explanation: t.explanation, buttons };
}

/** The wide form; `prefix` false (narrow windows) leaves "Limit reached · " out of the pill. */
export function LimitControl({ prefix = true, ...p }: LimitProps & { prefix?: boolean }) {
  const l = useLimit(p);
  return (
    <div className="cx-hdr-limit cx-no-drag">
      <span className="cx-hdr-limit-pill" title={l.explanation}>{prefix ? `Limit reached · ${l.phrase}` : l.phrase}</span>
      {l.buttons}
    </div>
  );
}

/** The narrow header's limit: a small button with the phrase that opens the whole control. */
export function CompactLimitControl(p: LimitProps) {
  const l = useLimit(p);
  const [open, setOpen] = useState(false);
  const button = (
    <button
      type="button"
      className="cx-hdr-limit-compact cx-no-drag"
      aria-label={`Limit reached, ${l.phrase}`}
      aria-expanded={open}
      data-cx-popover-toggle="limit"
      onClick={() => setOpen(!open)}
    >
      {l.phrase.charAt(0).toUpperCase() + l.phrase.slice(1)}
    </button>
  );
  return (
    <Popover id="limit" open={open} onOpenChange={setOpen} anchor={button} label="Limit reached">
      <div className="cx-hdr-limit-panel">
        <div className="cx-hdr-limit-pill">{`Limit reached · ${l.phrase}`}</div>
        <p>{l.explanation}</p>
        <div className="cx-hdr-limit">{l.buttons}</div>
      </div>
    </Popover>
  );
}
