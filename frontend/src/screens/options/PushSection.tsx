// Options → Notifications: the phones each connected machine pushes to, with a test, muting
// and removal. Shown once a connected machine has a registered phone.
import { useState } from "react";
import { useQueries, useQueryClient } from "@tanstack/react-query";
import { platform } from "../../bridge/platform";
import { pushApi, pushQueries, setPhoneMuted } from "../../gateway/api/push";
import { queryKeys } from "../../gateway/keys";
import { errorText } from "../../gateway/model/errors";
import { TextButton } from "../../ui/buttons";
import { errorToast } from "../../ui/toasts";
import { Row, Section, Switch } from "../../ui/kit";
import { useMachines, type Machine } from "../../chats";
import { PhonePush } from "./PhonePush";
import { phoneLine, testReport, type PushDevice } from "../model/options";

function MachinePhones({ machine, devices, error }: { machine: Machine; devices: PushDevice[] | undefined; error: string | null }) {
  const client = useQueryClient();
  const [sending, setSending] = useState(false);
  const [report, setReport] = useState("");
  const [removing, setRemoving] = useState<string | null>(null);
  const test = async () => {
    setSending(true);
    try {
      setReport(testReport(await pushApi.test(machine.id)));
    } catch (err) {
      setReport(errorText(err));
    } finally {
      setSending(false);
    }
  };
  const mute = async (d: PushDevice, muted: boolean) => {
    try {
      await setPhoneMuted(client, machine.id, d.device_id, muted);
    } catch (err) {
      errorToast(`Couldn't change pushes to ${d.label || "the phone"}: ${errorText(err)}`);
    }
  };
  const remove = async (d: PushDevice) => {
    setRemoving(d.device_id);
    try {
      await pushApi.unregister(machine.id, d.device_id);
    } catch (err) {
      errorToast(errorText(err));
    } finally {
      setRemoving(null);
      void client.invalidateQueries({ queryKey: queryKeys.pushDevices(machine.id) });
    }
  };
  return (
    <>
      <Row label={machine.name} hint={report || error || (devices && devices.length === 0 ? "No phones registered." : undefined)}>
        <TextButton size={28} disabled={sending} onClick={() => void test()}>
          {sending ? "Sending…" : "Send test"}
        </TextButton>
      </Row>
      {(devices ?? []).map((d) => {
        const name = d.label || d.device_id;
        return (
          <Row key={d.device_id} label={name} hint={phoneLine(d)}>
            <Switch label={`Push to ${name}`} checked={!d.muted} onChange={(on) => void mute(d, !on)} />
            {!d.via_account ? (
              <TextButton size={24} disabled={removing === d.device_id} onClick={() => void remove(d)}>
                Remove
              </TextButton>
            ) : null}
          </Row>
        );
      })}
    </>
  );
}

export function PushSection() {
  const phone = platform().phone;
  const client = useQueryClient();
  const machines = useMachines().filter((m) => m.health === "up");
  const lists = useQueries({
    queries: machines.map((m) => pushQueries.devices(m.id)),
  });
  if (!phone && !lists.some((q) => (q.data?.length ?? 0) > 0)) return null;
  return (
    <Section title="Push notifications" subtitle={phone ? "When Palvenor is closed" : undefined}>
      {phone ? <PhonePush onChange={() => void client.invalidateQueries({ queryKey: queryKeys.pushDevices() })} /> : null}
      {phone && machines.length === 0 ? <div className="cx-note">No machine connected.</div> : null}
      {machines.map((m, i) => (
        <MachinePhones key={m.id} machine={m} devices={lists[i]?.data} error={lists[i]?.isError ? errorText(lists[i]?.error) : null} />
      ))}
    </Section>
  );
}
