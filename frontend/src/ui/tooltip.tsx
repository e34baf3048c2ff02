// The page's tooltips: open on mouse hover or visible keyboard focus (not on touch or a
// click's focus), and never on devices without hover, where the content stays reachable
// through the element's own name.
import { useSyncExternalStore, type ReactNode } from "react";
import * as RT from "@radix-ui/react-tooltip";
import "./tooltip.css";

const noHover = "(hover: none)";
function subscribeHover(cb: () => void): () => void {
  if (typeof window.matchMedia !== "function") return () => {};
  const mql = window.matchMedia(noHover);
  mql.addEventListener("change", cb);
  return () => mql.removeEventListener("change", cb);
}
const hoverless = () => typeof window.matchMedia === "function" && window.matchMedia(noHover).matches;

function useHoverless(): boolean {
  return useSyncExternalStore(subscribeHover, hoverless);
}

export function Tip({ content, children, side = "top" }: { content: ReactNode; children: ReactNode; side?: "top" | "bottom" | "left" | "right" }) {
  const off = useHoverless();
  if (off || content === null || content === undefined || content === "") return <>{children}</>;
  // Each tooltip brings its own provider, so the tooltip library loads only with the screens
  // that show one.
  return (
    <RT.Provider delayDuration={300}>
      <RT.Root>
        <RT.Trigger asChild>{children}</RT.Trigger>
        <RT.Portal>
          <RT.Content className="cx-tip" side={side} sideOffset={6} collisionPadding={8}>
            {content}
          </RT.Content>
        </RT.Portal>
      </RT.Root>
    </RT.Provider>
  );
}
