import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { installFakeBridge, type FakeBridge } from "../../testkit/fakeBridge";
import { ToastHost } from "../ui/toasts";
import { announceUpdateNotice, startUpdateNotices } from "./updateNotices";

let bridge: FakeBridge;
let stop: () => void;
beforeEach(() => {
  bridge = installFakeBridge();
  stop = startUpdateNotices();
});
afterEach(() => stop());

describe("update notices", () => {
  it.each([
    ["a web link gets Open, which opens it in the browser", "Palvenor 0.2 is out", "https://palvenor.example/releases/0.2", true],
    ["any other link gets no action", "Palvenor 0.3 is out", "file:///etc/passwd", false],
  ])("%s", async (_name, text, link, opens) => {
    render(<ToastHost />);
    act(() => announceUpdateNotice({ text, link }));
    const shown = await screen.findByText(text);
    const open = shown.parentElement!.querySelector("button");
    expect(open?.textContent ?? null).toBe(opens ? "Open" : null);
    if (open) {
      act(() => open.click());
      await vi.waitFor(() => expect(bridge.callsOf("plugin:opener|open_url")).toEqual([{ url: link }]));
    }
  });
});
