// The questions the sidebar's menus ask: deleting a chat (a failure stays in the dialog) and
// archiving a whole project.
import { useQueryClient } from "@tanstack/react-query";
import { useStore } from "zustand";
import { Confirm } from "../../../ui/Confirm";
import { deleteBody, deleteTitle } from "../../model/flows";
import { archiveProjectTexts } from "../model/sidebarMenus";
import { answerArchiveProject, cancelDelete, confirmDelete, sidebarQuestions } from "./rowActions";

export function SidebarDialogs() {
  const client = useQueryClient();
  const q = useStore(sidebarQuestions);
  const d = q.deleting;
  const a = q.archiving;
  const texts = a ? archiveProjectTexts(a.name, a.path, a.chats) : null;
  return (
    <>
      {d ? (
        <Confirm
          title={deleteTitle(d.title)}
          lines={[{ text: deleteBody }]}
          error={d.error}
          action="Delete"
          busy={d.busy}
          busyAction="Deleting…"
          danger
          onConfirm={() => void confirmDelete(client)}
          onCancel={cancelDelete}
        />
      ) : null}
      {texts ? (
        <Confirm
          title={texts.title}
          lines={[{ text: texts.body }]}
          action={texts.action}
          onConfirm={() => answerArchiveProject(client, true)}
          onCancel={() => answerArchiveProject(client, false)}
        />
      ) : null}
    </>
  );
}
