// The screen title bar of every screen but the chat view.
import type { ReactNode } from "react";
import { IconBack } from "../theme/icons";
import { IconButton } from "./buttons";
import { useNarrow } from "./narrow";
import { useLayout } from "./hooks";
import { SidebarControl } from "./SidebarControl";

export function TitleBar({ title, onBack, backLabel = "Back", children, right }: {
  title: string;
  onBack?: () => void;
  backLabel?: string;
  children?: ReactNode;
  right?: ReactNode;
}) {
  const sidebarOpen = useLayout((s) => s.sidebarOpen);
  // A narrow screen with a back button leaves the sidebar control out.
  const narrowWithBack = useNarrow() && onBack !== undefined;
  return (
    <header className="cx-titlebar cx-drag" data-screen="bar">
      {!sidebarOpen && !narrowWithBack ? <SidebarControl /> : null}
      {onBack ? (
        <IconButton label={backLabel} className="cx-no-drag" onClick={onBack}>
          <IconBack />
        </IconButton>
      ) : null}
      <h1 className="cx-titlebar-title">{title}</h1>
      {children}
      <div className="cx-titlebar-right cx-no-drag">{right}</div>
    </header>
  );
}
