// The message box, grown with its text. Growing it measures the text in a hidden copy of the
// box, which lays the whole page out at once, at every render of the box; so the box renders
// again only when what it shows or its width changes, not at every render of the composer
// around it (a chat streaming in renders the composer at every batch). Its handlers are always
// those of the composer's latest render.
import { memo, useLayoutEffect, useRef, useState, type RefObject } from "react";
import TextareaAutosize, { type TextareaAutosizeProps } from "react-textarea-autosize";

type Props = TextareaAutosizeProps & { box: RefObject<HTMLTextAreaElement | null> };
type Handler = (...args: unknown[]) => unknown;

// `width` only makes the box measure itself again.
const Measured = memo(function Measured({ width: _width, box, ...props }: Props & { width: number }) {
  return <TextareaAutosize {...props} ref={box} />;
});

export function GrowingTextarea({ box, ...props }: Props) {
  const latest = useRef<Record<string, unknown>>(props);
  useLayoutEffect(() => {
    latest.current = props;
  });
  const [handlers] = useState(() => new Map<string, Handler>());
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver !== "function") return;
    const watch = new ResizeObserver(() => setWidth(Math.round(el.getBoundingClientRect().width)));
    watch.observe(el);
    return () => watch.disconnect();
  }, [box]);
  const shown: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(props)) {
    if (!key.startsWith("on") || typeof value !== "function") {
      shown[key] = value;
      continue;
    }
    let handler = handlers.get(key);
    if (!handler) {
      handler = (...args) => (latest.current[key] as Handler | undefined)?.(...args);
      handlers.set(key, handler);
    }
    shown[key] = handler;
  }
  return <Measured {...(shown as TextareaAutosizeProps)} box={box} width={width} />;
}
