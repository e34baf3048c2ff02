// Options → General: the editor chats open in, and the SSH host entries that let editors
// reach the machines, with their removal.
import { useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { editorList, editorSshStatus, editorSshUninstall } from "../../bridge/commands";
import { editorEntries, sshStatus } from "../../gateway/api/screens";
import { errorText } from "../../gateway/model/errors";
import { settingsStore } from "../../storage/settings";
import { editors, type Settings } from "../../storage/model/settings";
import { useSettings } from "../../ui/hooks";
import { TextButton } from "../../ui/buttons";
import { errorToast } from "../../ui/toasts";
import { Row } from "../../ui/kit";
import { queryKeys } from "../../gateway/keys";

const sshKey = queryKeys.editorSsh();
type EditorId = NonNullable<Settings["editor"]>;
const isEditorId = (id: string): id is EditorId => (editors as readonly string[]).includes(id);

export function EditorRows() {
  const client = useQueryClient();
  const s = useSettings();
  const list = useQuery({ queryKey: queryKeys.editors(), queryFn: async () => editorEntries(await editorList()), staleTime: 60_000, retry: false });
  const ssh = useQuery({ queryKey: sshKey, queryFn: async () => sshStatus(await editorSshStatus()), retry: false });
  const [removing, setRemoving] = useState(false);
  const installed = (list.data ?? []).filter((e) => e.installed && isEditorId(e.id));
  const current = installed.find((e) => e.id === s.editor) ?? installed[0] ?? null;
  const remove = async () => {
    setRemoving(true);
    try {
      await editorSshUninstall();
    } catch (err) {
      errorToast(errorText(err));
    } finally {
      setRemoving(false);
      void client.refetchQueries({ queryKey: sshKey });
    }
  };
  return (
    <>
      {installed.length > 0 && current ? (
        <Row label="Editor">
          <select
            className="cx-input"
            aria-label="Editor"
            value={current.id}
            onChange={(e) => {
              const id = e.target.value;
              if (isEditorId(id)) settingsStore.getState().update({ editor: id });
            }}
          >
            {installed.map((e) => (
              <option key={e.id} value={e.id}>
                {e.name}
              </option>
            ))}
          </select>
        </Row>
      ) : null}
      {ssh.data?.include_present ? (
        <Row label="Machines as ssh hosts" hint="<machine>.palv in ~/.ssh/config, for your editor's Remote-SSH.">
          <TextButton size={28} disabled={removing} onClick={() => void remove()}>
            {removing ? "Removing…" : "Remove from ~/.ssh/config"}
          </TextButton>
        </Row>
      ) : null}
    </>
  );
}
