// Options → Notifications: notifications on this computer, and Slack DMs.
import { useState } from "react";
import { plugin } from "../../bridge/commands";
import { platform } from "../../bridge/platform";
import { errorText } from "../../gateway/model/errors";
import { settingsStore } from "../../storage/settings";
import { useSettings } from "../../app/hooks";
import { TextButton } from "../../ui/buttons";
import { Row, Section, Switch } from "../kit";
import { SlackDmsRow } from "../integrations/slack";
import { PushSection } from "./PushSection";

export function NotificationsTab() {
  const s = useSettings();
  const p = platform();
  const [line, setLine] = useState("");
  const [busy, setBusy] = useState(false);
  const enable = async (on: boolean) => {
    if (!on) {
      settingsStore.getState().update({ notificationsEnabled: false });
      return;
    }
    setLine("Requesting notification permission from your system…");
    settingsStore.getState().update({ notificationsEnabled: true });
    try {
      await plugin.notificationPermissionGranted();
      setLine(p.mac || p.phone ? "Notification permission granted. Notifications are enabled." : "Notifications enabled. Your system controls notification permissions.");
    } catch (err) {
      setLine(errorText(err));
    }
  };
  const test = async () => {
    setBusy(true);
    try {
      const granted = await plugin.notificationPermissionGranted();
      if (!granted) {
        setLine("Notifications are off or permission is denied. Check your system notification settings.");
        return;
      }
      await plugin.notify({ title: "Palvenor", body: "Notifications work." });
      setLine("Test requested. If nothing appears, check your system notification settings and Focus mode.");
    } catch (err) {
      setLine(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const offTip = "Turn on notifications to send a test.";
  return (
    <>
      <Section title="On this computer">
        <Row
          label="Enable notifications"
          hint={p.inShell ? "When a chat you're not viewing needs attention, finishes, or fails." : "Notifications are available in the native app."}
        >
          <Switch label="Enable notifications" checked={s.notificationsEnabled} disabled={!p.inShell} onChange={(on) => void enable(on)} />
        </Row>
        <Row label="Play sound" hint="Subject to your system sound and notification settings.">
          <Switch
            label="Play notification sound"
            checked={s.notificationSound}
            disabled={!s.notificationsEnabled}
            onChange={(on) => settingsStore.getState().update({ notificationSound: on })}
          />
        </Row>
        <Row
          label="System notifications"
          hint={!p.inShell ? "Available in the native app." : !s.notificationsEnabled ? offTip : "Your system controls banners, sounds, and Do Not Disturb."}
        >
          <span title={!s.notificationsEnabled ? offTip : undefined}>
            <TextButton size={28} disabled={!p.inShell || !s.notificationsEnabled || busy} onClick={() => void test()}>
              {busy ? "Please wait…" : "Test notification"}
            </TextButton>
          </span>
        </Row>
        {line ? (
          <div className="cx-note" role="status" style={{ paddingTop: 8 }}>
            {line}
          </div>
        ) : null}
      </Section>
      <PushSection />
      <Section title="Slack">
        <SlackDmsRow />
      </Section>
    </>
  );
}
