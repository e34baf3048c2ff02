// Installing the gateway on a machine over SSH: where the form is offered, the machine it
// saves from the install's answer, and the texts around it.
import { z } from "zod";

/** SSH install runs from the desktop app, and not on Windows (nor on phones). */
export const sshInstallAvailable = (p: { inShell: boolean; phone: boolean; windowsShell: boolean }) => p.inShell && !p.phone && !p.windowsShell;

const reply = z.object({
  addr: z.string().trim().min(1).max(512).regex(/^\S+$/),
  installed_binary: z.boolean().catch(false),
});

type InstallReply = z.infer<typeof reply>;

export const noAddressText = "The install finished without the machine's address, so it couldn't be paired.";

/** The install's answer, or null when it names no usable address. */
export function readInstallReply(v: unknown): InstallReply | null {
  const r = reply.safeParse(v);
  return r.success ? r.data : null;
}

/** The saved machine an install leaves: named by the typed label, else by its address. */
export function installedMachine(addr: string, label: string): { id: string; label: string; addr: string } {
  const typed = label.trim();
  return { id: `p2p:${addr}`, label: typed !== "" ? typed : `${addr.slice(0, 10)}…`, addr };
}

export const installedToast = (label: string, installedBinary: boolean) =>
  installedBinary ? `Installed Palvenor on ${label} and paired it` : `Paired ${label} (its gateway was already installed)`;

export const sshTexts = {
  wizardTitle: "Install on a machine over SSH",
  wizardIntro:
    "Palvenor installs its gateway on the machine over SSH and runs it as a service, then connects to it through the relay. SSH is only used for the install.",
  optionsIntro: "Installs Palvenor's gateway on the machine over SSH, then connects through the relay. SSH is only used for the install.",
  interactive:
    "This machine needs a one-time interactive SSH connection first (accept its host key or unlock your key). Run it once by hand, then retry:",
  running: "Installing the gateway, starting its service, pairing",
} as const;

/** The closed form's subtitle, by the ways of adding a machine that are offered. */
export function addMachineSubtitle(modes: readonly AddMode[]): string {
  const has = (m: AddMode) => modes.includes(m);
  if (has("account") && has("ssh")) return "with your account, SSH, or a pairing string";
  if (has("account")) return "with your account or a pairing string";
  if (has("ssh")) return "over SSH, or with a pairing string";
  return "with a pairing string";
}

export type AddMode = "account" | "ssh" | "pairing";

/** The ways to add a machine here, in order: the account in the app, SSH where it runs, pairing. */
export function addModes(p: { inShell: boolean; phone: boolean; windowsShell: boolean }): AddMode[] {
  return [...(p.inShell ? (["account"] as const) : []), ...(sshInstallAvailable(p) ? (["ssh"] as const) : []), "pairing"];
}

export const addModeLabels: Record<AddMode, string> = { account: "Account", ssh: "Install over SSH", pairing: "Pairing string" };
