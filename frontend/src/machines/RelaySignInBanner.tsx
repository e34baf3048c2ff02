// The small line other screens embed while this device is not signed in: the relay carries
// traffic for signed-in accounts only, so it offers the sign-in (and its code while it runs).
import { openExternal } from "../bridge/links";
import { TextButton } from "../ui/buttons";
import { useAccount } from "./account";
import { useNow } from "./hooks";
import { countdownText } from "./model/account";

const relayTip = "The Palvenor relay carries traffic for signed-in accounts only. Machines on a self-hosted relay work signed out.";

function Countdown({ expiresAt }: { expiresAt: number }) {
  const now = useNow(1000);
  return <> {countdownText(expiresAt, now)}</>;
}

export function RelaySignInBanner({ show = true }: { show?: boolean }) {
  const a = useAccount();
  const s = a.status;
  if (!show || !s || s.state === "signed_in") return null;
  if (s.state === "signing_in") {
    return (
      <div className="cx-m-banner" role="status">
        <span className="cx-m-dim" title={relayTip}>
          Confirm the code in the browser
          <Countdown expiresAt={s.expires_at_ms} />
        </span>
        <span className="cx-m-mono" title="Confirm this code in the browser">{s.user_code}</span>
        <TextButton size={26} onClick={() => void openExternal(s.verification_url)}>Open browser</TextButton>
        <TextButton size={26} disabled={a.busy} onClick={a.cancel}>Cancel</TextButton>
      </div>
    );
  }
  return (
    <div className="cx-m-banner" role="status">
      <span className="cx-m-dim" title={relayTip}>Sign in to reach machines over the Palvenor relay</span>
      <TextButton size={26} variant="primary" title={relayTip} disabled={a.busy} onClick={a.signIn}>
        {a.busy ? "Signing in…" : "Sign in"}
      </TextButton>
    </div>
  );
}
