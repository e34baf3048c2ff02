// Update notices: each one is shown as a toast with its text and an "Open" action that opens its
// link in the browser (a link that is not a web address gets no action). The root starts the
// display once per page load; a source of notices announces them here.
import { isWebAddress, openExternal } from "../bridge/links";
import { toast } from "../ui/toasts";

interface UpdateNotice {
  text: string;
  link: string;
}

const listeners = new Set<(n: UpdateNotice) => void>();

export function announceUpdateNotice(n: UpdateNotice): void {
  for (const l of [...listeners]) l(n);
}

function showUpdateNotice(n: UpdateNotice): void {
  if (isWebAddress(n.link)) toast(n.text, { label: "Open", onClick: () => void openExternal(n.link) });
  else toast(n.text);
}

/** Shows every announced notice until stopped. */
export function startUpdateNotices(): () => void {
  listeners.add(showUpdateNotice);
  return () => {
    listeners.delete(showUpdateNotice);
  };
}
