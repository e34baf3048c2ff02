import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { IconButton, TextButton } from "./buttons";
import { RenameField } from "./RenameField";
import { ToastHost, dismissToast, stickyAlert, toast } from "./toasts";
import { clearTop, placeAboveComposer } from "./toastPlacement";
import { toast as sonner } from "sonner";

describe("buttons", () => {
  it.each([
    ["primary", undefined, "40"],
    ["secondary", undefined, "50"],
    ["secondary", 60, "60"],
    ["primary", "muted", "muted"],
  ] as const)("a disabled %s button with dimming %s dims by %s", (variant, dim, want) => {
    render(<TextButton variant={variant} dim={dim} disabled>Go</TextButton>);
    expect(screen.getByRole("button", { name: "Go" }).dataset.dim).toBe(want);
  });

  it("appends the caller's class after the style's own and names icon buttons", () => {
    render(
      <IconButton variant="rail" label="More" className="mine">
        <span />
      </IconButton>,
    );
    const b = screen.getByRole("button", { name: "More" });
    expect(b.className).toBe("cx-icon-btn cx-icon-rail mine");
    expect(b.dataset.held).toBeUndefined();
  });
});

describe("toasts", () => {
  afterEach(() => dismissToast("alert-1"));

  it("action toasts get counted ids, and the button closes the toast before the action runs", async () => {
    render(<ToastHost />);
    const order: string[] = [];
    const dismiss = sonner.dismiss;
    vi.spyOn(sonner, "dismiss").mockImplementation((id) => {
      order.push(`dismiss ${String(id)}`);
      return dismiss(id);
    });
    let a = "";
    act(() => {
      a = toast("Archived", { label: "Undo", onClick: () => order.push("undo") });
    });
    let b = "";
    act(() => {
      b = toast("Deleted", { label: "Undo", onClick: () => {} });
    });
    expect([a, b]).toEqual(["action-1", "action-2"]);
    await screen.findByText("Archived");
    const undo = screen.getByText("Archived").parentElement!.querySelector("button")!;
    act(() => undo.click());
    expect(order).toEqual(["dismiss action-1", "undo"]);
  });

  it("a sticky alert shown twice with one id is on screen once", async () => {
    render(<ToastHost />);
    act(() => {
      stickyAlert("alert-1", "Update failed", { label: "Retry", onClick: () => {} });
      stickyAlert("alert-1", "Update failed", { label: "Retry", onClick: () => {} });
    });
    expect(await screen.findAllByRole("alert")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Dismiss" })).toBeTruthy();
  });

  it("a composer box that comes long after its conversation opened still gets the stack above it", async () => {
    // Under load the chat's snapshot, and with it the composer, can come many frames after the
    // column is there.
    const column = document.createElement("div");
    document.body.appendChild(column);
    render(<ToastHost column={{ current: column }} conversationKey="h1:s1" />);
    act(() => {
      toast("Saved");
    });
    await screen.findByText("Saved");
    for (let i = 0; i < 45; i++) await act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));
    const box = document.createElement("div");
    box.style.borderTop = "1px solid black";
    const message = document.createElement("textarea");
    message.setAttribute("aria-label", "Message");
    box.appendChild(message);
    act(() => {
      column.appendChild(box);
    });
    await waitFor(() => expect(document.querySelector("[data-sonner-toaster]")?.classList.contains("cx-toaster-composer")).toBe(true));
    column.remove();
  });

  it.each([
    ["a wide window centres on the composer", 1200, { bottom: "512px", left: 600 }],
    ["a 500 px window keeps 12 px above but does not centre", 500, { bottom: "512px", left: null }],
  ])("%s", (_n, width, want) => {
    expect(placeAboveComposer(width, 800, { top: 300, left: 400, width: 400 })).toEqual(want);
  });

  // The composer's top is at 700, the column starts at 40; the stack's band is 60 px above it.
  it.each([
    ["nothing to keep clear", [], 700],
    ["a card far above the band", [{ top: 100, bottom: 300 }], 700],
    ["a card whose buttons are in the band", [{ top: 500, bottom: 690 }], 500],
    ["a card just above a card in the band", [{ top: 500, bottom: 690 }, { top: 400, bottom: 480 }], 400],
    ["a card taller than the column", [{ top: 0, bottom: 690 }], 100],
  ])("toasts keep clear of %s", (_n, cards, want) => expect(clearTop(700, cards, 40)).toBe(want));
});

describe("rename field", () => {
  // Keys typed into the field and what the rename answers (once): Enter and Escape that end an
  // input method's composition leave the field open.
  it.each([
    { name: "Enter commits", keys: [{ key: "Enter" }], done: ["New name"] },
    { name: "Escape cancels", keys: [{ key: "Escape" }], done: [null] },
    { name: "a composing Enter", keys: [{ key: "Enter", isComposing: true }], done: [] },
    { name: "a composing Escape", keys: [{ key: "Escape", isComposing: true }], done: [] },
    { name: "WebKit's Enter ending a composition (keyCode 229)", keys: [{ key: "Enter", keyCode: 229 }], done: [] },
    { name: "a composing Escape, then Enter", keys: [{ key: "Escape", isComposing: true }, { key: "Enter" }], done: ["New name"] },
    { name: "Enter, then the blur of its unmount", keys: [{ key: "Enter" }, "blur"], done: ["New name"] },
  ] as const)("$name", ({ keys, done }) => {
    const onDone = vi.fn();
    render(<RenameField label="Chat name" value="Old" className="f" onDone={onDone} />);
    const field = screen.getByRole("textbox", { name: "Chat name" });
    fireEvent.change(field, { target: { value: "New name" } });
    for (const k of keys) {
      if (k === "blur") fireEvent.blur(field);
      else fireEvent.keyDown(field, k);
    }
    expect(onDone.mock.calls.map((c) => c[0])).toEqual(done);
  });
});
