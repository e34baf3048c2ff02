// Options → General: behaviour preferences, the local history copies, privacy and about.
import { useEffect, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useStore } from "zustand";
import { historyClear, historySetEnabled, historyStatus, plugin } from "../../bridge/commands";
import { platform } from "../../bridge/platform";
import { historyStatus as parseHistory } from "../../gateway/api/screens";
import { errorText } from "../../gateway/model/errors";
import { settingsStore } from "../../storage/settings";
import { appearances, type Settings } from "../../storage/model/settings";
import { changeTelemetry } from "../../telemetry/controller";
import { telemetryStore } from "../../telemetry/store";
import { hostIsUp } from "../../stores/hostConnection";
import { useSettings } from "../../ui/hooks";
import { setShortcutsDialog } from "../../stores/shortcutsDialog";
import { handlerLabel } from "../../shortcuts/model/table";
import { TextButton } from "../../ui/buttons";
import { errorToast, toast } from "../../ui/toasts";
import { Choice, Row, Section, Switch } from "../../ui/kit";
import { Confirm } from "../../ui/Confirm";
import { chatCount, historySize } from "../model/options";
import { EditorRows } from "./EditorRows";
import { queryKeys } from "../../gateway/keys";

const historyKey = queryKeys.historyStatus();

function LocalHistory() {
  const client = useQueryClient();
  const status = useQuery({ queryKey: historyKey, queryFn: async () => parseHistory(await historyStatus()), retry: false });
  const [asking, setAsking] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const enabled = status.data?.enabled ?? false;
  const setEnabled = async (on: boolean) => {
    const before = status.data;
    if (before) client.setQueryData(historyKey, { ...before, enabled: on });
    try {
      await historySetEnabled(on);
    } catch (err) {
      if (before) client.setQueryData(historyKey, before);
      errorToast(`Couldn't change local history: ${errorText(err)}`);
    }
  };
  const clear = async () => {
    setDeleting(true);
    try {
      await historyClear();
      await client.invalidateQueries({ queryKey: historyKey });
      setAsking(false);
    } catch (err) {
      errorToast(errorText(err));
    } finally {
      setDeleting(false);
    }
  };
  return (
    <Section title="Local history">
      <Row
        label="Keep a copy of every chat"
        hint={enabled ? "Readable here when its machine is offline." : "Off: an offline machine's chats can't be read here."}
      >
        <Switch label="Keep a copy of every chat" checked={enabled} disabled={!status.data} onChange={(on) => void setEnabled(on)} />
      </Row>
      <Row label="On this device" hint={status.data ? `${chatCount(status.data.chats)}, ${historySize(status.data.bytes)}` : status.isError ? errorText(status.error) : "…"}>
        <TextButton size={28} disabled={!status.data || status.data.chats === 0} onClick={() => setAsking(true)}>
          Delete copies
        </TextButton>
      </Row>
      <Confirm
        open={asking}
        onCancel={() => setAsking(false)}
        title="Delete this device's copies of your chats?"
        body="Chats stay on their machines. Offline machines' chats can't be read here until they're back."
        action="Delete copies"
        busyAction="Deleting…"
        busy={deleting}
        danger
        onConfirm={() => void clear()}
      />
    </Section>
  );
}

function Privacy() {
  const status = useStore(telemetryStore, (s) => s.status);
  const [busy, setBusy] = useState(false);
  if (!status) return null;
  const change = async (flags: { usage?: boolean; crashReports?: boolean }) => {
    setBusy(true);
    try {
      await changeTelemetry(flags, () => hostIsUp("local"));
    } catch (err) {
      errorToast(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const crashHint = "Errors and crashes from this app and this machine's gateway: the error, where in the code, OS and version. Never prompts, chats, files, paths or names.";
  return (
    <Section title="Privacy">
      <Row
        label="Send crash reports"
        hint={
          status.crash_reports_available
            ? crashHint
            : `${crashHint} This build has no crash-report service, so nothing is sent.`
        }
      >
        {/* Without the service the switch cannot be on, whatever the stored choice. */}
        <Switch
          label="Send crash reports"
          checked={status.crash_reports && status.crash_reports_available}
          disabled={busy || !status.crash_reports_available}
          onChange={(on) => void change({ crashReports: on })}
        />
      </Row>
      <Row
        label="Share anonymous usage data"
        hint="Counts of a few actions (app opened, machine added, chat started, turn finished, agent installed, signed in) with the agent's name. No content, tied to a random install id."
      >
        <Switch label="Share anonymous usage data" checked={status.usage} disabled={busy} onChange={(on) => void change({ usage: on })} />
      </Row>
    </Section>
  );
}

function About() {
  const p = platform();
  const [version, setVersion] = useState(p.inShell ? "" : "dev");
  useEffect(() => {
    if (!p.inShell) return;
    plugin.appVersion().then(setVersion, () => setVersion(""));
  }, [p.inShell]);
  const reset = () => {
    const before: Settings = settingsStore.getState().settings;
    settingsStore.getState().reset();
    toast("Options reset to defaults", {
      label: "Undo",
      onClick: () => settingsStore.getState().update(before),
    });
  };
  return (
    <Section title="About">
      {!p.phone ? (
        <Row label="Keyboard shortcuts">
          <kbd className="cx-note">{handlerLabel("keyboardShortcuts", p.mac, p.phone)}</kbd>
          <TextButton size={28} onClick={() => setShortcutsDialog(true)}>
            Show
          </TextButton>
        </Row>
      ) : null}
      <Row label="Palvenor" hint={p.phone ? "Mobile client" : "Desktop client"}>
        <span className="cx-note">{version}</span>
      </Row>
      <Row label="Reset to defaults" hint="Every preference here, notifications included.">
        <TextButton size={28} onClick={reset}>
          Reset
        </TextButton>
      </Row>
    </Section>
  );
}

export function GeneralTab() {
  const s = useSettings();
  const p = platform();
  const update = (change: Partial<Settings>) => settingsStore.getState().update(change);
  const sendKey = p.mac ? "⌘Enter" : "Ctrl+Enter";
  return (
    <>
      <Section title="Behavior">
        <Row
          label="Enter sends message"
          hint={s.sendOnEnter ? undefined : p.phone ? "Off: Enter adds a new line." : `Off: Enter adds a new line, ${sendKey} sends.`}
        >
          <Switch label="Enter sends message" checked={s.sendOnEnter} onChange={(on) => update({ sendOnEnter: on })} />
        </Row>
        <Row label="Compact transcript by default" hint="New chats start with tool and command rows folded.">
          <Switch label="Compact transcript by default" checked={s.compactByDefault} onChange={(on) => update({ compactByDefault: on })} />
        </Row>
        <Row label="Load remote images" hint={s.loadRemoteImages ? undefined : "Off: images show as links until opened."}>
          <Switch label="Load remote images" checked={s.loadRemoteImages} onChange={(on) => update({ loadRemoteImages: on })} />
        </Row>
        {p.inShell && !p.phone ? <EditorRows /> : null}
        <Row label="Appearance">
          <Choice
            label="Appearance"
            value={s.appearance}
            options={appearances.map((a) => ({ value: a, label: a === "system" ? "System" : a === "light" ? "Light" : "Dark" }))}
            onChange={(a) => update({ appearance: a })}
          />
        </Row>
      </Section>
      {p.inShell ? <LocalHistory /> : null}
      <Privacy />
      <About />
    </>
  );
}
