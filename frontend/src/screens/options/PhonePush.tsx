// Options → Notifications on a phone: "Push to this phone" registers this phone with the account
// (the machines then push to it while Palvenor is closed) and takes it off again.
import { useState } from "react";
import { desktopPushText, pushAccountRegister, pushAccountUnregister, pushRegisterDevice } from "../../bridge/commands";
import { platform } from "../../bridge/platform";
import { phoneRegistration } from "../../gateway/api/screens";
import { errorText } from "../../gateway/model/errors";
import { useSingleFlight } from "../../ui/singleFlight";
import { Row, Switch } from "../../ui/kit";
import { phonePushTexts } from "../model/options";

interface PushSupport {
  platform: "ios" | "android" | "none";
  supported: boolean;
  reason: string | null;
}

/** What push can do here: phones register themselves; a desktop only manages the phones. */
function pushSupport(p: { phone: boolean; android: boolean }): PushSupport {
  if (!p.phone) return { platform: "none", supported: false, reason: desktopPushText };
  return { platform: p.android ? "android" : "ios", supported: true, reason: null };
}

export function PhonePush({ onChange }: { onChange: () => void }) {
  const support = pushSupport(platform());
  const [device, setDevice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [feedback, setFeedback] = useState("");
  const toggle = useSingleFlight(async (on: boolean) => {
    setBusy(true);
    setFeedback("");
    try {
      if (on) {
        const d = phoneRegistration(await pushRegisterDevice());
        if (!d) throw new Error(phonePushTexts.incomplete);
        await pushAccountRegister(d);
        setDevice(d.deviceId);
        setFeedback(phonePushTexts.on);
      } else if (device !== null) {
        await pushAccountUnregister(device);
        setDevice(null);
        setFeedback(phonePushTexts.off);
      }
      onChange();
    } catch (err) {
      setFeedback(errorText(err));
    } finally {
      setBusy(false);
    }
  });
  return (
    <Row label="Push to this phone" hint={feedback || support.reason || phonePushTexts.hint}>
      <Switch label="Push to this phone" checked={device !== null} disabled={!support.supported || busy} onChange={(on) => void toggle(on)} />
    </Row>
  );
}
