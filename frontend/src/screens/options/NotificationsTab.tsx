// Options → Notifications: notifications on this computer (turned on and tested through the chat
// engines' notification operations), the phones machines push to, and Slack DMs.
import { platform } from "../../bridge/platform";
import { settingsStore } from "../../storage/settings";
import { useSettings } from "../../ui/hooks";
import { TextButton } from "../../ui/buttons";
import { Row, Section, Switch } from "../../ui/kit";
import { SlackDmsRow } from "../integrations/slack";
import { useNotificationSwitch } from "./notificationSwitch";
import { PushSection } from "./PushSection";

export function NotificationsTab() {
  const s = useSettings();
  const p = platform();
  const { line, busy, turnOn, enable, test } = useNotificationSwitch();
  const offTip = "Turn on notifications to send a test.";
  return (
    <>
      <Section title={p.phone ? "On this device" : "On this computer"} subtitle={p.phone ? "While Palvenor is open" : undefined}>
        <Row
          label="Enable notifications"
          hint={p.inShell ? "When a chat you're not viewing needs attention, finishes, or fails." : "Notifications are available in the native app."}
        >
          <Switch label="Enable notifications" checked={s.notificationsEnabled} disabled={!p.inShell || busy} onChange={enable} />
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
          <TextButton size={28} disabled={!p.inShell || busy} onClick={() => void turnOn()}>
            {busy ? "Please wait…" : "Request permission"}
          </TextButton>
          <span title={!s.notificationsEnabled ? offTip : undefined}>
            <TextButton size={28} disabled={!p.inShell || !s.notificationsEnabled || busy} onClick={() => void test()}>
              Test notification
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
