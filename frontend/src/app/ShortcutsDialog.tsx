// The "Keyboard shortcuts" dialog: one row per shortcut, labels split into key caps.
import * as Dialog from "@radix-ui/react-dialog";
import { dialogRows, keyCaps, platformLabel } from "../shortcuts/model/table";
import { TextButton } from "../ui/buttons";
import { useFocusBackOnClose } from "../ui/focusReturn";

export function ShortcutsDialog({ open, onOpenChange, isMac, sendOnEnter }: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  isMac: boolean;
  sendOnEnter: boolean;
}) {
  // Opened by its shortcut, the dialog has no trigger to go back to: the focus returns to what
  // had it when the dialog opened.
  const focusBack = useFocusBackOnClose(open);
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="cx-scrim" />
        <Dialog.Content
          className="cx-dialog cx-pop-in"
          aria-describedby={undefined}
          onCloseAutoFocus={focusBack}
        >
          <div className="cx-dialog-head">
            <Dialog.Title>Keyboard shortcuts</Dialog.Title>
            <Dialog.Close asChild>
              <TextButton>Close</TextButton>
            </Dialog.Close>
          </div>
          <table className="cx-shortcuts">
            <tbody>
              {dialogRows(sendOnEnter).map((row) => (
                <tr key={row.description}>
                  <td>{row.description}</td>
                  <td>
                    {keyCaps(platformLabel(row.macLabel, isMac)).map((alt, i) => (
                      <span key={i} className="cx-keys">
                        {i > 0 ? <span className="cx-or"> or </span> : null}
                        {alt.map((cap, j) => (
                          <kbd key={j}>{cap}</kbd>
                        ))}
                      </span>
                    ))}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
