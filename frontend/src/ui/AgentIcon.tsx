// An agent's icon beside its name: the dark icon in the dark theme (the light one when it has
// none), the light icon otherwise; without either, the name's first letter in a box.
import type { ReactNode } from "react";
import "./agentIcon.css";

/** Only image data the page carries itself is drawn (no address that would be fetched). */
const imageData = (v: string | null | undefined): string | null =>
  typeof v === "string" && /^data:image\/(png|svg\+xml|jpeg|webp|gif);/.test(v) ? v : null;

export function AgentIcon({ name, light, dark, size = 16, fallback }: {
  name: string; light?: string | null | undefined; dark?: string | null | undefined; size?: number;
  /** Drawn instead of the letter box when the agent has no icon at all. */
  fallback?: ReactNode;
}) {
  const l = imageData(light);
  const d = imageData(dark) ?? l;
  const initial = (theme: string) => (
    <span className={`cx-agent-icon cx-agent-initial${theme}`} style={{ width: size, height: size, fontSize: Math.round(size * 0.64) }} aria-hidden="true">
      {(name.trim()[0] ?? "?").toUpperCase()}
    </span>
  );
  if (!d) return fallback ?? initial("");
  return (
    <>
      {l ? <img className="cx-agent-icon cx-agent-icon-light" src={l} width={size} height={size} alt="" /> : initial(" cx-agent-icon-light")}
      <img className="cx-agent-icon cx-agent-icon-dark" src={d} width={size} height={size} alt="" />
    </>
  );
}
