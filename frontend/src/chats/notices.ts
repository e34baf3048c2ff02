// The notices the chat engines show, installed by the application root (the toasts live in
// the UI layer above the engines).
interface NoticeAction {
  label: string;
  onClick: () => void;
}

interface Notices {
  toast(text: string, action?: NoticeAction, id?: string): string;
  errorToast(text: string): string;
  dismissToast(id: string): void;
}

const installed: Notices = {
  toast: (_t, _a, id) => id ?? "",
  errorToast: () => "",
  dismissToast: () => {},
};

export function installNotices(n: Notices): void {
  Object.assign(installed, n);
}

export const notices: Notices = {
  toast: (t, a, id) => installed.toast(t, a, id),
  errorToast: (t) => installed.errorToast(t),
  dismissToast: (id) => installed.dismissToast(id),
};
