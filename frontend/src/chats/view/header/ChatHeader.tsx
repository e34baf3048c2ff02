// The chat's header bar: the parent chip, the title (renamed in place), the "Chat options"
// menu, the agent and branch, the usage-limit control, the context meter and the controls at
// the right. Optional items give way, in a fixed order, when the bar is too narrow.
import { useEffect, useState, type ReactNode } from "react";
import { useLayout } from "../../../ui/hooks";
import { platform } from "../../../bridge/platform";
import { SidebarControl } from "../../../ui/SidebarControl";
import { sidebarControlWidth, sidebarPrefix } from "../../../ui/sidebarControl";
import { IconDots, IconParent } from "../../../theme/icons";
import { ActionMenu } from "../../../ui/menu";
import { RenameField } from "../../../ui/RenameField";
import { compactCount } from "../model/format";
import { issueLayoutText, type HeaderIssue, type IssueLive } from "../model/issueChip";
import { IssueChip } from "./IssueChip";
import { headerLayout, type LimitWait } from "../model/header";
import { CompactLimitControl, LimitControl } from "./LimitControl";
import { shownTitle } from "../../model/fleet";
import "./header.css";

export interface HeaderMenuItem {
  label: string;
  onSelect(): void;
  /** The entry's shortcut in the platform's key names (empty: none). */
  hint?: string;
  disabled?: boolean;
  danger?: boolean;
}

export interface HeaderProps {
  title: string;
  canRename: boolean;
  onRename(title: string): void;
  menu: HeaderMenuItem[];
  agentName: string | null;
  branch: string | null;
  usage: { context_tokens?: unknown; context_window?: unknown } | null;
  parent: { title: string; tooltip: string; onOpen: (() => void) | null } | null;
  limit: LimitWait | null;
  onLimitContinue(enabled: boolean): Promise<void>;
  onContinueOn: ((account: string) => Promise<void>) | null;
  narrow: boolean;
  iconButtons: number;
  right: ReactNode;
  /** The chat's linked issue and its live state. */
  issue?: { issue: HeaderIssue; live: IssueLive | null } | null;
}

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null);

function useWidth(el: HTMLElement | null): number {
  const [w, setW] = useState(0);
  useEffect(() => {
    if (!el || typeof ResizeObserver !== "function") return;
    const ro = new ResizeObserver(() => setW(el.getBoundingClientRect().width));
    ro.observe(el);
    return () => ro.disconnect();
  }, [el]);
  return w;
}

/** The chat's options: a floating menu on wide windows, a bottom sheet on narrow ones. */
function Menu({ items }: { items: HeaderMenuItem[] }) {
  return (
    <span className="cx-hdr-menu-wrap cx-no-drag">
      <ActionMenu label="Chat options" menuLabel="Chat options" tooltip="Chat options" trigger={<IconDots />} items={items} />
    </span>
  );
}

export function ChatHeader(p: HeaderProps) {
  const [bar, setBar] = useState<HTMLElement | null>(null);
  const width = useWidth(bar);
  const sidebarOpen = useLayout((s) => s.sidebarOpen);
  const [editing, setEditing] = useState(false);
  const tokens = num(p.usage?.context_tokens);
  const windowSize = num(p.usage?.context_window);
  const pct = tokens !== null && windowSize !== null && windowSize > 0 ? Math.round((tokens / windowSize) * 100) : null;
  const tokenText = tokens === null ? null : windowSize === null ? compactCount(tokens) : `${compactCount(tokens)} / ${compactCount(windowSize)}`;
  const kept = headerLayout({
    width: width || 10_000,
    sidebarHidden: !sidebarOpen,
    sidebarControlWidth: sidebarControlWidth(sidebarPrefix(platform(), p.narrow)),
    iconButtons: p.iconButtons + 1,
    agentName: p.agentName,
    contextPercentKnown: pct !== null,
    limit: p.limit ? (p.onContinueOn && p.limit.alternatives.length > 0 ? "with-alternative" : "plain") : "none",
    title: p.title,
    branch: p.branch,
    tokenText,
    issueText: p.issue ? issueLayoutText(p.issue.issue, p.issue.live) : null,
    parentTitle: p.parent?.title ?? null,
  });
  const finishRename = (v: string | null) => {
    setEditing(false);
    if (v !== null && v.trim() !== "" && v.trim() !== p.title) p.onRename(v.trim());
  };
  const menu: HeaderMenuItem[] = p.canRename ? [{ label: "Rename", onSelect: () => setEditing(true) }, ...p.menu] : p.menu;
  const meterLabel = `${pct !== null ? `${pct}% of context used` : "Context used"}${tokenText ? ` · ${tokenText} tokens` : ""}`;
  return (
    <header className="cx-titlebar cx-drag cx-hdr" data-screen="bar" ref={setBar}>
      {!sidebarOpen ? <SidebarControl /> : null}
      {p.parent && kept.parent ? (
        <button
          type="button"
          className="cx-hdr-parent cx-no-drag"
          title={p.parent.tooltip}
          aria-label={p.parent.onOpen ? `Open “${shownTitle(p.parent.title)}”` : undefined}
          disabled={!p.parent.onOpen}
          onClick={() => p.parent?.onOpen?.()}
        >
          <IconParent size={12} />
          <span>{shownTitle(p.parent.title)}</span>
        </button>
      ) : null}
      <div className={p.narrow ? "cx-hdr-titles" : "cx-hdr-titles cx-hdr-titles-row"}>
        {editing ? (
          <RenameField className="cx-hdr-rename cx-no-drag" label="Chat name" value={p.title} onDone={finishRename} />
        ) : (
          <h1 className="cx-titlebar-title" onDoubleClick={() => p.canRename && setEditing(true)}>
            {shownTitle(p.title)}
          </h1>
        )}
        {p.narrow && !editing ? (
          p.limit ? (
            <CompactLimitControl limit={p.limit} onContinue={p.onLimitContinue} onContinueOn={p.onContinueOn} />
          ) : p.agentName || pct !== null ? (
            <span className="cx-titlebar-sub cx-hdr-second">{[p.agentName, pct !== null ? `${pct}% context` : ""].filter(Boolean).join(" · ")}</span>
          ) : null
        ) : null}
      </div>
      {p.issue && kept.issue && !p.narrow ? <IssueChip issue={p.issue.issue} live={p.issue.live} /> : null}
      <Menu items={menu} />
      {!p.narrow && p.agentName ? <span className="cx-titlebar-sub cx-chat-agent">{p.agentName}</span> : null}
      {!p.narrow && p.branch && kept.branch ? <span className="cx-titlebar-sub cx-mono">{p.branch}</span> : null}
      <div className="cx-titlebar-right cx-no-drag">
        {p.limit && !p.narrow ? <LimitControl limit={p.limit} onContinue={p.onLimitContinue} onContinueOn={p.onContinueOn} /> : null}
        {!p.narrow && (tokenText !== null || pct !== null) ? (
          <span className="cx-hdr-meter" title={meterLabel} aria-label={meterLabel} role="img">
            {tokenText && kept.tokens ? <span className="cx-mono">{tokenText}</span> : null}
            {pct !== null ? (
              <span className="cx-hdr-ring" style={{ ["--pct" as string]: `${Math.min(100, pct)}%` }} aria-hidden="true" />
            ) : null}
            {pct !== null && !(tokenText && kept.tokens) ? <span>{`${pct}%`}</span> : null}
          </span>
        ) : null}
        {p.right}
      </div>
    </header>
  );
}
