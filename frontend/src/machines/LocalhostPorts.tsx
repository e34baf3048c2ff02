// Options → Machines: "Localhost ports": whether agents' ports are forwarded here automatically,
// and per machine the ports that are never forwarded, each of which can be taken off the list.
import { useRef } from "react";
import { useStore } from "zustand";
import { platform } from "../bridge/platform";
import { hostLabel } from "./model/names";
import { Switch } from "../ui/kit";
import { forwardAgain, portPrefsStore, setAutoForward } from "../stores/portPrefs";
import { Chip, TextButton } from "../ui/buttons";
import { useHosts } from "./hooks";

export function LocalhostPorts() {
  const ignored = useStore(portPrefsStore, (s) => s.ignored);
  const autoForward = useStore(portPrefsStore, (s) => s.autoForward);
  const hosts = useHosts();
  const root = useRef<HTMLElement | null>(null);
  const nameOf = (id: string) => {
    const h = hosts.find((x) => x.id === id);
    return h ? hostLabel(h.id, h.label) : id === "local" ? "This machine" : id;
  };
  const sorted = Object.entries(ignored)
    .map(([hostId, ports]) => ({ hostId, name: nameOf(hostId), ports }))
    .sort((a, b) => a.name.localeCompare(b.name));
  // Each port's place among all the Remove buttons, for the focus after one goes.
  const machines = sorted.map((m, i) => {
    const first = sorted.slice(0, i).reduce((n, x) => n + x.ports.length, 0);
    return { ...m, ports: m.ports.map((port, j) => ({ port, at: first + j })) };
  });
  const remove = (hostId: string, port: number, index: number) => {
    forwardAgain(hostId, port);
    // Focus stays in the list: on the entry that took this one's place, else the toggle.
    requestAnimationFrame(() => {
      const left = root.current?.querySelectorAll<HTMLButtonElement>("[data-forward-again]") ?? [];
      (left[Math.min(index, left.length - 1)] ?? root.current?.querySelector<HTMLButtonElement>("[role=switch]"))?.focus();
    });
  };
  return (
    <section className="cx-m-ports" aria-labelledby="cx-m-ports-title" ref={root}>
      <div className="cx-m-section-head">
        <h2 id="cx-m-ports-title" className="cx-m-h2">
          Localhost ports
        </h2>
      </div>
      <div className="cx-m-ports-row">
        <div>
          <div>Forward agents' ports to localhost automatically</div>
          <div className="cx-m-dim">
            A server an agent starts on a paired machine opens on the same port here, while Palvenor is {platform().phone ? "in front" : "open"}.
          </div>
        </div>
        <Switch checked={autoForward} onChange={setAutoForward} label="Forward agents' ports to localhost automatically" />
      </div>
      {machines.map((m) => (
        <div key={m.hostId} className="cx-m-ports-never">
          <span className="cx-m-dim">Never forwarded from {m.name}</span>
          <ul className="cx-m-ports-list" aria-label={`Never forwarded from ${m.name}`}>
            {m.ports.map(({ port, at }) => (
              <li key={port}>
                <Chip className="cx-mono">:{port}</Chip>
                <TextButton size={24} data-forward-again="" aria-label={`Forward :${port} from ${m.name} again`} onClick={() => remove(m.hostId, port, at)}>
                  Remove
                </TextButton>
              </li>
            ))}
          </ul>
        </div>
      ))}
    </section>
  );
}
