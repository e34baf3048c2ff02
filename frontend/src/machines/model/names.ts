// Machine names for editors and port forwarding: lower-case slugs unique among the paired
// machines (an editor reaches a machine as <name>.palv).
const maxName = 63;

const trimDashes = (s: string) => s.replace(/^-+|-+$/g, "");

function slug(label: string): string {
  let out = "";
  let gap = false;
  for (const ch of label) {
    if (/^[A-Za-z0-9]$/.test(ch)) {
      if (gap && out !== "") out += "-";
      out += ch.toLowerCase();
      gap = false;
    } else gap = true;
  }
  const cut = trimDashes(trimDashes(out).slice(0, maxName));
  return cut === "" ? "machine" : cut;
}

function uniqueNames(labels: readonly string[]): string[] {
  const taken = new Set<string>();
  return labels.map((label) => {
    const base = slug(label);
    let name = base;
    for (let n = 2; taken.has(name); n += 1) {
      const suffix = `-${n}`;
      name = trimDashes(base.slice(0, maxName - suffix.length)) + suffix;
    }
    taken.add(name);
    return name;
  });
}

export interface NamedMachine {
  id: string;
  label: string;
  pairedAt?: number;
}

export function machineNames(machines: readonly NamedMachine[]): Array<{ host_id: string; name: string }> {
  const names = uniqueNames(machines.map((m) => m.label));
  return machines.map((m, i) => ({ host_id: m.id, name: names[i]! }));
}

export function namesFingerprint(machines: readonly NamedMachine[]): string {
  return JSON.stringify(machineNames(machines).map((n, i) => [n.host_id, n.name, machines[i]!.pairedAt ?? 0]));
}

export const sshHostName = (label: string) => `${slug(label)}.palv`;

export function checkLabel(machines: readonly NamedMachine[], hostId: string, label: string): string | null {
  if (label.trim() === "") return "A machine needs a name.";
  const s = slug(label);
  const others = machineNames(machines.filter((m) => m.id !== hostId));
  if (others.some((o) => o.name === s)) return `Another machine is already ${s}.palv.`;
  return null;
}

/** "This machine" for the local machine's default labels, else the label. */
export function hostLabel(id: string, label: string): string {
  const l = label.trim().toLowerCase();
  return id === "local" && (l === "local" || l === "this machine") ? "This machine" : label;
}
