// The sidebar's foot: what a machine line says and does, and what the account button reads.

type Health = "up" | "unhealthy" | "offline";

type MachineAction = "options" | "terminal" | "settings";

/** A machine line's tooltip (also its name) and what a click opens: Options for a machine
 * whose chats are blocked, a terminal on a usable one, its settings otherwise. */
export function machineLine(m: { label: string; health: Health; blockDetail: string | null; offlineDetail?: string | null }): {
  tooltip: string;
  action: MachineAction;
} {
  if (m.blockDetail !== null) return { tooltip: `Chats on ${m.label} are blocked: ${m.blockDetail}. Open Options to fix.`, action: "options" };
  if (m.health !== "offline") return { tooltip: `Terminal on ${m.label}`, action: "terminal" };
  return { tooltip: m.offlineDetail || `${m.label} is offline`, action: "settings" };
}

type AccountLike =
  | { state: "signed_out" }
  | { state: "signing_in" }
  | { state: "signed_in"; user: { name: string; email: string } };

/** The account button: its text, avatar letter and title. */
export function accountButton(s: AccountLike | null | undefined): { text: string; letter: string | null; title: string | null } {
  if (!s) return { text: "Account", letter: null, title: null };
  if (s.state === "signed_out") return { text: "Sign in", letter: null, title: null };
  if (s.state === "signing_in") return { text: "Signing in…", letter: null, title: null };
  const text = s.user.name.trim() || s.user.email.trim() || "Account";
  return { text, letter: (text[0] ?? "").toUpperCase(), title: `Account: ${s.user.email}` };
}
