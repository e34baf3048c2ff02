import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { SteppedDialog } from "./kit";
import { DiffDialog } from "../tools/diff";
import { Confirm } from "./Confirm";

afterEach(cleanup);

// An opener inside a part of the page that makes its own stacking context (as the chat details
// panel does); the overlay it opens must leave that part and come back to the opener.
function Opener({ overlay }: { overlay: (close: () => void) => React.ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <aside style={{ transform: "translateZ(0)", overflow: "hidden" }} data-testid="panel">
      <button type="button" onClick={() => setOpen(true)}>
        Open
      </button>
      {open ? overlay(() => setOpen(false)) : null}
    </aside>
  );
}

const file = { path: "notes/todo.txt", added: 1, removed: 0, unified: "@@ -1 +1,2 @@\n buy milk\n+call the plumber\n" };

describe("overlays the page draws itself", () => {
  it.each([
    ["the diff dialog", (close: () => void) => <DiffDialog files={[file]} at={0} onAt={() => {}} onClose={close} />, "dialog", "Close diff"],
    ["the confirmation dialog", (close: () => void) => <Confirm title="Archive?" action="Archive" onConfirm={close} onCancel={close} />, "alertdialog", "Cancel"],
  ] as const)("%s is drawn over the whole page, takes the focus and gives it back", async (_name, overlay, role, closeLabel) => {
    render(<Opener overlay={overlay} />);
    const opener = screen.getByRole("button", { name: "Open" });
    opener.focus();
    act(() => opener.click());
    const box = await screen.findByRole(role);
    expect(screen.getByTestId("panel").contains(box)).toBe(false);
    expect(box.contains(document.activeElement)).toBe(true);
    act(() => screen.getByRole("button", { name: closeLabel }).click());
    expect(screen.queryByRole(role)).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});

describe("dialogs without a trigger of their own", () => {
  it("a stepped dialog opened by its row's state gives the focus back to the control that opened it", async () => {
    function Row() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setOpen(true)}>
            Connect
          </button>
          <SteppedDialog open={open} onOpenChange={setOpen} title="Connect Slack" description="Paste a token" />
        </>
      );
    }
    render(<Row />);
    const opener = screen.getByRole("button", { name: "Connect" });
    opener.focus();
    act(() => opener.click());
    const box = await screen.findByRole("dialog");
    expect(box.contains(document.activeElement)).toBe(true);
    act(() => screen.getByRole("button", { name: "Close" }).click());
    expect(screen.queryByRole("dialog")).toBeNull();
    // The dialog library gives the focus on its unmount's next task.
    await waitFor(() => expect(document.activeElement).toBe(opener));
  });
});
