// Small shared indicators: dots for health and marks, and the usage bar.
import type { Health } from "../stores/model/hostConnection";
import { healthLabels } from "../stores/model/hostConnection";
import { markLabels, type Mark } from "../stores/model/marks";
import "./indicators.css";

export function Dot({ color, label, ring }: { color: string; label?: string; ring?: boolean }) {
  return (
    <span
      className={ring ? "cx-dot cx-dot-ring" : "cx-dot"}
      style={{ ["--cx-dot" as string]: color }}
      role={label ? "img" : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
    />
  );
}

const healthColour: Record<Health, string> = { up: "var(--cx-green)", unhealthy: "var(--cx-orange)", offline: "var(--cx-muted)" };

export function HealthDot({ health, labelled }: { health: Health; labelled?: boolean }) {
  return <Dot color={healthColour[health]} label={labelled ? healthLabels[health] : undefined} />;
}

export function MarkDot({ mark, labelled }: { mark: Mark | null; labelled?: boolean }) {
  const label = labelled && mark ? markLabels[mark] : undefined;
  if (mark === "starting" || mark === "running") {
    return <span className="cx-dot cx-dot-spinner cx-spin" role={label ? "img" : undefined} aria-label={label} />;
  }
  if (mark === "needs_action") return <Dot color="var(--cx-orange)" label={label} />;
  if (mark === "unread" || mark === "review") return <Dot color="var(--cx-green)" label={label} ring />;
  return <Dot color="transparent" ring />;
}

export function UsageBar({ pct, fluid }: { pct: number; fluid?: boolean }) {
  const v = Math.min(100, Math.max(0, pct));
  return (
    <span className={fluid ? "cx-usage cx-usage-fluid" : "cx-usage"} role="meter" aria-valuenow={v} aria-valuemin={0} aria-valuemax={100}>
      <span className="cx-usage-fill" style={{ width: `${v}%`, background: v >= 90 ? "var(--cx-red)" : "var(--cx-blue)" }} />
    </span>
  );
}
