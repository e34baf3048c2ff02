// The screen title bar of every screen but the chat view.
import type { ReactNode } from "react";
import { IconBack, IconSidebar } from "../theme/icons";
import { IconButton } from "../ui/buttons";
import { sidebar } from "../stores/layout";
import { useLayout } from "./hooks";

export function TitleBar({ title, onBack, backLabel = "Back", children, right }: {
  title: string;
  onBack?: () => void;
  backLabel?: string;
  children?: ReactNode;
  right?: ReactNode;
}) {
  const sidebarOpen = useLayout((s) => s.sidebarOpen);
  return (
    <header className="cx-titlebar cx-drag" data-screen="bar">
      {!sidebarOpen ? (
        <IconButton label="Show sidebar" title="Show sidebar" className="cx-no-drag" onClick={() => sidebar.toggle()}>
          <IconSidebar />
        </IconButton>
      ) : null}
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
