// The foot of the sidebar: one line per machine (a terminal on a usable one, Options for one
// whose chats are blocked, its settings otherwise, and a settings button), then the account
// button and "Usage", "Archived" and "Options".
import { useStore } from "zustand";
import { useView } from "../../../ui/hooks";
import { openExternal } from "../../../bridge/links";
import { platform } from "../../../bridge/platform";
import { errorText } from "../../../gateway/model/errors";
import { useAccount } from "../../../machines";
import { useNow } from "../../../machines";
import { lastSeenLine } from "../../../machines/model";
import { registryStore } from "../../../machines";
import { navigate, openOptions } from "../../../navigation/store";
import { handlerLabel } from "../../../shortcuts/model/table";
import { hostConnectionStore } from "../../../stores/hostConnection";
import { healthOf } from "../../../stores/model/hostConnection";
import { IconArchive, IconSettings, IconUsage, IconUser } from "../../../theme/icons";
import { IconButton } from "../../../ui/buttons";
import { Dot, HealthDot } from "../../../ui/indicators";
import { errorToast } from "../../../ui/toasts";
import { hostLabel } from "../../../machines/model";
import { useFleet } from "../../useFleet";
import { accountButton, machineLine } from "../model/sidebarFooter";

function Machines() {
  const hosts = useStore(registryStore, (s) => s.hosts);
  const conn = useStore(hostConnectionStore, (s) => s.conn);
  const blocked = useFleet((m) => m.incompatibleHosts);
  const lastSeen = useStore(hostConnectionStore, (s) => s.lastSeen);
  // Keeps an offline machine's "Last seen …" current.
  const now = useNow(60_000);
  return (
    <div className="cx-side-machines" aria-label="Machines" role="group">
      {hosts.map((h) => {
        const label = hostLabel(h.id, h.label);
        const block = blocked.find((b) => b.id === h.id);
        const health = healthOf(conn[h.id]);
        const line = machineLine({ label, health, blockDetail: block ? block.detail : null, offlineDetail: lastSeenLine(health, lastSeen[h.id], now) });
        const settings = () => openOptions("sandboxes");
        return (
          <div key={h.id} className="cx-side-machine">
            <button
              type="button"
              className="cx-side-machine-open"
              title={line.tooltip}
              aria-label={line.tooltip}
              onClick={() => (line.action === "terminal" ? navigate({ kind: "terminal", hostId: h.id }) : line.action === "options" ? openOptions() : settings())}
            >
              {block ? <Dot color="var(--cx-text-3)" /> : <HealthDot health={health} />}
              <span>{label}</span>
            </button>
            <IconButton label={`${label} settings`} title={`${label} settings`} variant="square" size={22} tone="text-3" className="cx-side-machine-settings" onClick={settings}>
              <IconSettings size={12} />
            </IconButton>
          </div>
        );
      })}
    </div>
  );
}

function AccountButton() {
  const a = useAccount();
  const b = accountButton(a.status);
  const open = () => {
    if (a.busy) return;
    const s = a.status;
    if (s?.state === "signed_out") a.signIn();
    else if (s?.state === "signing_in") openExternal(s.verification_url).catch((err: unknown) => errorToast(errorText(err)));
    else navigate({ kind: "account" });
  };
  return (
    <button type="button" className="cx-side-foot-button" title={b.title ?? undefined} onClick={open}>
      {b.letter ? <span className="cx-side-avatar" aria-hidden="true">{b.letter}</span> : <IconUser size={14} />}
      <span className="cx-side-foot-text">{b.text}</span>
    </button>
  );
}

export function SidebarFoot() {
  const view = useView();
  const p = platform();
  const optionsKey = handlerLabel("options", p.mac, p.phone);
  return (
    <>
      <Machines />
      <div className="cx-side-foot" role="group" aria-label="Account and options">
        <AccountButton />
        <IconButton label="Usage" title="Usage" variant="square" tone="text-3" onClick={() => openOptions("agents")}>
          <IconUsage size={14} />
        </IconButton>
        <IconButton
          label="Archived"
          title="Archived"
          variant="square"
          tone="text-3"
          aria-current={view.kind === "utility" && view.which === "archived" ? "page" : undefined}
          onClick={() => navigate({ kind: "utility", which: "archived" })}
        >
          <IconArchive size={14} />
        </IconButton>
        <IconButton
          label="Options"
          title={optionsKey ? `Options (${optionsKey})` : "Options"}
          variant="square"
          tone="text-3"
          aria-current={view.kind === "options" ? "page" : undefined}
          onClick={() => openOptions()}
        >
          <IconSettings size={14} />
        </IconButton>
      </div>
    </>
  );
}
