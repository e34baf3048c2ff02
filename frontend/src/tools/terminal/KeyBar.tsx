// The on-screen key bar of a terminal on a device without hover: Esc, Tab, the ctrl toggle, the
// arrows (repeating while held) and a few glyph keys. A key acts on pointer down and the pointer's
// click that follows is swallowed; a keyboard click (Enter or Space, detail 0) acts once.
import { useEffect, useRef } from "react";
import { isArrowKey, keyRepeatDelayMs, keyRepeatEveryMs, type BarKey } from "./model/keys";

// The arrows show a glyph; their names are the keys' own.
const barKeys: Array<{ key: BarKey; label: string; name?: string }> = [
  { key: "Esc", label: "Esc" },
  { key: "Tab", label: "Tab" },
  { key: "up", label: "↑", name: "up" },
  { key: "down", label: "↓", name: "down" },
  { key: "left", label: "←", name: "left" },
  { key: "right", label: "→", name: "right" },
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
  const key = ({ key, label, name }: (typeof barKeys)[number]) => (
    <BarButton key={key} name={name} onPress={() => press(key)} onRelease={stop}>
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

function BarButton({ pressed, name, onPress, onRelease, children }: {
  pressed?: boolean; name?: string; onPress: () => void; onRelease?: () => void; children: string;
}) {
  return (
    <button
      type="button"
      className="cx-term-key"
      aria-label={name}
      aria-pressed={pressed}
      data-on={pressed || undefined}
      onPointerDown={(e) => {
        e.preventDefault();
        onPress();
      }}
      onPointerUp={onRelease}
      onPointerCancel={onRelease}
      onPointerLeave={onRelease}
      onClick={(e) => {
        // A pointer's click (detail 1 or more) follows its pointer down, which has acted; on touch
        // it may come a task or more after the release. Only a keyboard click (detail 0) acts.
        if (e.detail !== 0) return;
        onPress();
        onRelease?.();
      }}
    >
      {children}
    </button>
  );
}
