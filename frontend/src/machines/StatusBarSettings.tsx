// The status bar's agents in Options: every installed agent once, in the bar's order, dragged
// or moved up and down, each shown or hidden.
import { useState } from "react";
import { useStore } from "zustand";
import { useQueries } from "@tanstack/react-query";
import { runtimeRowsSchema } from "../gateway/model/machinesContract";
import { families } from "../gateway/queries";
import { settingsStore } from "../storage/settings";
import { hostConnectionStore } from "../stores/hostConnection";
import { Switch } from "../ui/kit";
import { IconArrowDown, IconArrowUp, IconGrip } from "../theme/icons";
import { IconButton } from "../ui/buttons";
import { useHosts } from "./hooks";
import { movedOrder, settingsAgents, type AgentSetting, type MeterMachine } from "./model/usageMeter";
import { compatFromParams, isBlocked } from "./model/versions";

function useInstalledMachines(): MeterMachine[] {
  const hosts = useHosts();
  const conn = useStore(hostConnectionStore, (s) => s.conn);
  const compat = useStore(hostConnectionStore, (s) => s.compat);
  const statuses = useQueries({
    queries: hosts.map((h) => {
      const f = families.vantrelStatus(h.id);
      return { queryKey: f.queryKey, queryFn: f.queryFn, staleTime: f.staleTime, retry: f.retry, enabled: conn[h.id]?.connected === true, select: (d: unknown) => runtimeRowsSchema.parse(d) };
    }),
  });
  return hosts.map((h, i) => {
    const record = compatFromParams(compat[h.id]);
    return { hostId: h.id, label: h.label, connected: conn[h.id]?.connected === true, blocked: record !== null && isBlocked(record), rows: statuses[i]?.data, catalogue: undefined };
  });
}

const save = (change: Partial<AgentSetting>) => {
  const current = settingsStore.getState().settings.statusBarAgents;
  settingsStore.getState().update({ statusBarAgents: { order: [...(change.order ?? current.order)], hidden: [...(change.hidden ?? current.hidden)] } });
};

export function StatusBarSettings() {
  const setting = useStore(settingsStore, (s) => s.settings.statusBarAgents);
  const agents = settingsAgents(useInstalledMachines(), setting);
  const [dragging, setDragging] = useState<string | null>(null);
  const ids = agents.map((a) => a.id);
  const move = (id: string, target: string, where: "before" | "after") => save({ order: movedOrder(setting.order, ids, id, target, where) });
  const show = (id: string, on: boolean) => save({ hidden: on ? setting.hidden.filter((h) => h !== id) : [...setting.hidden.filter((h) => h !== id), id] });
  return (
    <section className="cx-m-panel" aria-labelledby="cx-m-statusbar">
      <div className="cx-m-section-head">
        <h2 id="cx-m-statusbar" className="cx-m-h2">
          Status bar
        </h2>
        <span className="cx-m-dim">Drag agents into order and choose which ones appear.</span>
      </div>
      {agents.length === 0 ? <p className="cx-m-dim">No installed agents yet.</p> : null}
      <ul className="cx-m-list cx-m-sb-list" aria-label="Status bar agents">
        {agents.map((a, i) => (
          <li
            key={a.id}
            className="cx-m-sb-row"
            data-dragging={dragging === a.id ? "" : undefined}
            onDragOver={(e) => {
              if (dragging !== null) e.preventDefault();
            }}
            onDrop={(e) => {
              e.preventDefault();
              if (dragging === null) return;
              const box = e.currentTarget.getBoundingClientRect();
              move(dragging, a.id, e.clientY < box.top + box.height / 2 ? "before" : "after");
              setDragging(null);
            }}
          >
            <span
              className="cx-m-sb-grip"
              role="img"
              aria-label={`Drag ${a.label}`}
              draggable
              onDragStart={(e) => {
                e.dataTransfer.effectAllowed = "move";
                e.dataTransfer.setData("text/plain", a.id);
                setDragging(a.id);
              }}
              onDragEnd={() => setDragging(null)}
            >
              <IconGrip size={14} />
            </span>
            <span className="cx-m-sb-name">{a.label}</span>
            <IconButton label={`Move ${a.label} up`} disabled={i === 0} onClick={() => move(a.id, ids[i - 1]!, "before")}>
              <IconArrowUp size={14} />
            </IconButton>
            <IconButton label={`Move ${a.label} down`} disabled={i === agents.length - 1} onClick={() => move(a.id, ids[i + 1]!, "after")}>
              <IconArrowDown size={14} />
            </IconButton>
            <Switch checked={a.shown} label={`Show ${a.label} in status bar`} onChange={(on) => show(a.id, on)} />
          </li>
        ))}
      </ul>
    </section>
  );
}

