// The on-screen key bar of a terminal on a device without hover: Esc, Tab, the ctrl toggle, the
// arrows (repeating while held) and a few glyph keys. A key acts on pointer down and the click
// that follows is swallowed; a keyboard click (no pointer down before it) acts once, also after a
// press that was dragged off its key.
import { useEffect, useRef } from "react";
import { isArrowKey, keyRepeatDelayMs, keyRepeatEveryMs, type BarKey } from "./model/keys";

const barKeys: Array<{ key: BarKey; label: string }> = [
  { key: "Esc", label: "Esc" },
  { key: "Tab", label: "Tab" },
  { key: "up", label: "↑" },
  { key: "down", label: "↓" },
  { key: "left", label: "←" },
  { key: "right", label: "→" },
  { key: "|", label: "|" },
  { key: "~", label: "~" },
  { key: "/", label: "/" },
  { key: "-", label: "-" },
];

export function KeyBar({ latched, onLatch, onKey }: { latched: boolean; onLatch: () => void; onKey: (key: BarKey) => void }) {
  const repeat = useRef<{ delay: number; every: number }>({ delay: 0, every: 0 });
  const stop = () => {
    window.clearTimeout(repeat.current.delay);
    window.clearInterval(repeat.current.every);
  };
  useEffect(() => stop, []);
  const press = (key: BarKey) => {
    onKey(key);
    if (!isArrowKey(key)) return;
    stop();
    repeat.current.delay = window.setTimeout(() => {
      repeat.current.every = window.setInterval(() => onKey(key), keyRepeatEveryMs);
    }, keyRepeatDelayMs);
  };
  const key = ({ key, label }: { key: BarKey; label: string }) => (
    <BarButton key={key} onPress={() => press(key)} onRelease={stop}>
      {label}
    </BarButton>
  );
  return (
    <div className="cx-term-keys" role="toolbar" aria-label="Terminal keys">
      {barKeys.slice(0, 2).map(key)}
      <BarButton pressed={latched} onPress={onLatch}>
        ctrl
      </BarButton>
      {barKeys.slice(2).map(key)}
    </div>
  );
}

function BarButton({ pressed, onPress, onRelease, children }: {
  pressed?: boolean; onPress: () => void; onRelease?: () => void; children: string;
}) {
  // Set by a pointer press, so that the click the browser sends after it does not act again.
  // A press dragged off the key sends it no click: the release anywhere ends the press once
  // the click that may follow it has been dispatched, so the next keyboard click acts.
  const byPointer = useRef(false);
  const endPressOnRelease = () => {
    const release = () => {
      window.removeEventListener("pointerup", release, true);
      window.removeEventListener("pointercancel", release, true);
      setTimeout(() => {
        byPointer.current = false;
      }, 0);
    };
    window.addEventListener("pointerup", release, true);
    window.addEventListener("pointercancel", release, true);
  };
  return (
    <button
      type="button"
      className="cx-term-key"
      aria-pressed={pressed}
      data-on={pressed || undefined}
      onPointerDown={(e) => {
        e.preventDefault();
        byPointer.current = true;
        endPressOnRelease();
        onPress();
      }}
      onPointerUp={onRelease}
      onPointerCancel={() => {
        // A cancelled press sends no click: the next keyboard click must act.
        byPointer.current = false;
        onRelease?.();
      }}
      onPointerLeave={onRelease}
      onClick={() => {
        if (byPointer.current) {
          byPointer.current = false;
          return;
        }
        onPress();
        onRelease?.();
      }}
    >
      {children}
    </button>
  );
}
