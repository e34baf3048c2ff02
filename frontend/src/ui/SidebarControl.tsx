// The sidebar control of the title bars while the sidebar is hidden: the platform's prefix,
// then "Show sidebar".
import { platform } from "../bridge/platform";
import { sidebar } from "../stores/layout";
import { IconSidebar } from "../theme/icons";
import { IconButton } from "./buttons";
import { useNarrow } from "./narrow";
import { sidebarPrefix } from "./sidebarControl";

export function SidebarControl() {
  const prefix = sidebarPrefix(platform(), useNarrow());
  return (
    <>
      {prefix === "window-buttons" ? <div className="cx-side-prefix" aria-hidden="true" /> : null}
      {prefix === "dots" ? (
        <div className="cx-side-prefix cx-side-dots cx-no-drag" aria-hidden="true">
          <span data-dot="close" />
          <span data-dot="minimize" />
          <span data-dot="zoom" />
        </div>
      ) : null}
      <IconButton label="Show sidebar" title="Show sidebar" className="cx-no-drag" onClick={() => sidebar.toggle()}>
        <IconSidebar />
      </IconButton>
    </>
  );
}
