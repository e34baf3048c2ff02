// The page's find shortcut asks the open chat to show its find bar through this window event.
export const findEventName = "cx-find-in-chat";

export function openFindInChat(): void {
  window.dispatchEvent(new Event(findEventName));
}
