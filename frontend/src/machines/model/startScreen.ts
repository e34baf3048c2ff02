// Which start screen a phone shows before its normal shell: none once a machine is paired here
// (or an account machine was opened), else pairing, sign-in, the loading card or the account's
// machines by the account's state. Also the short forms the start screen writes.
export type StartScreen = "loading" | "pairing" | "sign-in" | "machines";

export interface StartScreenInputs {
  phone: boolean;
  pairedCount: number;
  /** The account exists only inside the native shell. */
  accountFeatures: boolean;
  /** The account's state, undefined until it is known. */
  accountState: "signed_out" | "signing_in" | "signed_in" | undefined;
  accountFailed: boolean;
  machineOpened: boolean;
}

export function startScreenFor(s: StartScreenInputs): StartScreen | null {
  if (!s.phone || s.pairedCount > 0) return null;
  if (!s.accountFeatures) return "pairing";
  if (s.accountState === undefined) return s.accountFailed ? "sign-in" : s.machineOpened ? null : "loading";
  if (s.accountState === "signed_in") return s.machineOpened ? null : "machines";
  return "sign-in";
}

const emailShownMax = 28;

/** The e-mail as the start screen heads it: past 28 characters its domain part is cut with "…". */
export function shortEmail(email: string): string {
  if (email.length <= emailShownMax) return email;
  const at = email.lastIndexOf("@");
  if (at < 0) return `${email.slice(0, emailShownMax - 1)}…`;
  const local = email.slice(0, at + 1);
  const room = Math.max(0, emailShownMax - 1 - local.length);
  return `${local}${email.slice(at + 1, at + 1 + room)}…`;
}
