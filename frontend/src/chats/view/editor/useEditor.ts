// The editors the native side reports (not asked on phones), the chosen one, and the open flow
// with its busy state and problem; a one-shot open with notices for menus and lists.
import { useCallback, useState } from "react";
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { editorList, editorOpen, editorSshInstall } from "../../../bridge/commands";
import { platform } from "../../../bridge/platform";
import { editorEntries } from "../../../gateway/api/screens";
import { errorText } from "../../../gateway/model/errors";
import { useSettings } from "../../../ui/hooks";
import { settingsStore } from "../../../storage/settings";
import { editors, type Settings } from "../../../storage/model/settings";
import { dismissToast, errorToast, toast } from "../../../ui/toasts";
import { currentEditor, openNoticeId, openProblem, sshConfigText, type EditorEntry, type OpenProblem } from "../model/editor";
import { queryKeys } from "../../../gateway/keys";

const listKey = queryKeys.editors();
const sshKey = queryKeys.editorSsh();
type EditorId = NonNullable<Settings["editor"]>;
const isEditorId = (id: string): id is EditorId => (editors as readonly string[]).includes(id);

export function useEditors(): { installed: EditorEntry[]; current: EditorEntry | null; choose: (id: string) => void } {
  const s = useSettings();
  const list = useQuery({
    queryKey: listKey,
    queryFn: async () => editorEntries(await editorList()),
    staleTime: 60_000,
    retry: false,
    enabled: !platform().phone,
  });
  const { installed, current } = currentEditor(list.data ?? [], s.editor);
  const choose = useCallback((id: string) => {
    if (isEditorId(id)) settingsStore.getState().update({ editor: id });
  }, []);
  return { installed, current, choose };
}

export interface EditorOpenFlow {
  busy: boolean;
  problem: OpenProblem | null;
  open: (editor: string, hostId: string, path: string) => Promise<void>;
  installAndOpen: () => Promise<void>;
  dismiss: () => void;
}

export function useEditorOpen(): EditorOpenFlow {
  const client = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<OpenProblem | null>(null);
  const open = useCallback(async (editor: string, hostId: string, path: string) => {
    setBusy(true);
    setProblem(null);
    try {
      await editorOpen(editor, hostId, path);
    } catch (err) {
      setProblem(openProblem(err, errorText(err), { editor, hostId, path }));
    } finally {
      setBusy(false);
    }
  }, []);
  const installAndOpen = useCallback(async () => {
    if (!problem) return;
    const target = problem;
    setBusy(true);
    try {
      await editorSshInstall();
    } catch (err) {
      setProblem({ ...target, kind: "failed", message: errorText(err) });
      setBusy(false);
      return;
    } finally {
      void client.refetchQueries({ queryKey: sshKey });
    }
    await open(target.editor, target.hostId, target.path);
  }, [problem, client, open]);
  return { busy, problem, open, installAndOpen, dismiss: () => setProblem(null) };
}

/** Opens a folder from a menu or list: an "Opening in …" notice while it runs, the error as a
 * notice, and for missing SSH hosts a notice whose "Add and open" writes them and opens again. */
export async function openOnce(client: QueryClient, editor: EditorEntry, hostId: string, path: string): Promise<void> {
  const id = openNoticeId(hostId, path);
  const opening = () => toast(`Opening in ${editor.name}…`, undefined, id);
  opening();
  try {
    await editorOpen(editor.id, hostId, path);
    dismissToast(id);
  } catch (err) {
    dismissToast(id);
    const p = openProblem(err, errorText(err), { editor: editor.id, hostId, path });
    if (p.kind !== "needs_ssh_config") {
      errorToast(p.message);
      return;
    }
    toast(sshConfigText, {
      label: "Add and open",
      onClick: () => {
        opening();
        void editorSshInstall()
          .then(() => editorOpen(editor.id, hostId, path))
          .then(
            () => dismissToast(id),
            (e: unknown) => {
              dismissToast(id);
              errorToast(errorText(e));
            },
          )
          .finally(() => void client.refetchQueries({ queryKey: sshKey }));
      },
    });
  }
}
