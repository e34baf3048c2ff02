// Turning this device's notifications on (asking the system's permission) or off, and sending a
// test, with the one line of feedback the switch shows under it.
import { useState } from "react";
import { platform } from "../../bridge/platform";
import { enableNotifications, sendTestNotification } from "../../chats";
import { errorText } from "../../gateway/model/errors";
import { settingsStore } from "../../storage/settings";
import { notificationLines } from "../model/options";

export function useNotificationSwitch() {
  const [line, setLine] = useState("");
  const [busy, setBusy] = useState(false);
  const turnOn = async () => {
    const p = platform();
    setBusy(true);
    setLine(notificationLines.requesting);
    try {
      await enableNotifications();
      setLine(p.mac || p.phone ? notificationLines.grantedApple : notificationLines.enabled);
    } catch (err) {
      setLine(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const enable = (on: boolean) => {
    if (on) void turnOn();
    else settingsStore.getState().update({ notificationsEnabled: false });
  };
  const test = async () => {
    setBusy(true);
    try {
      setLine((await sendTestNotification()) ? notificationLines.testSent : notificationLines.testRefused);
    } catch (err) {
      setLine(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return { line, busy, turnOn, enable, test };
}
