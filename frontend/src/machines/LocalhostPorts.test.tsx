import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { installFakeBridge } from "../../testkit/fakeBridge";

beforeEach(() => {
  installFakeBridge();
  localStorage.clear();
  vi.resetModules();
});

async function show(stored: unknown) {
  localStorage.setItem("gw.ports", JSON.stringify(stored));
  const { registryStore } = await import("./registry");
  registryStore.setState({
    hosts: [
      { id: "local", alias: "local", label: "local", kind: "local" },
      { id: "p2p:b", alias: "b", label: "Box", kind: "p2p" },
      { id: "p2p:a", alias: "a", label: "Attic", kind: "p2p" },
    ],
  });
  const { LocalhostPorts } = await import("./LocalhostPorts");
  render(<LocalhostPorts />);
}

const stored = () => JSON.parse(localStorage.getItem("gw.ports") ?? "null") as unknown;

describe("Localhost ports", () => {
  it("lists each machine's never-forwarded ports by machine name, then ascending", async () => {
    await show({ autoForward: true, ignored: { "p2p:b": [8080, 3000], "p2p:a": [5173], local: [22] } });
    const lists = screen.getAllByRole("list").map((l) => [l.getAttribute("aria-label"), within(l).getAllByText(/^:\d+$/).map((c) => c.textContent)]);
    expect(lists).toEqual([
      ["Never forwarded from Attic", [":5173"]],
      ["Never forwarded from Box", [":3000", ":8080"]],
      ["Never forwarded from This machine", [":22"]],
    ]);
    expect(screen.getByText(/^A server an agent starts on a paired machine opens on the same port here, while Palvenor is open\.$/)).toBeTruthy();
  });

  it("the toggle is kept; Remove takes the port off, the machine's last one its entry, and focus stays in the list", async () => {
    await show({ autoForward: true, ignored: { "p2p:b": [3000, 8080] } });
    const toggle = screen.getByRole("switch", { name: "Forward agents' ports to localhost automatically" });
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    fireEvent.click(toggle);
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    expect(stored()).toEqual({ autoForward: false, ignored: { "p2p:b": [3000, 8080] } });

    vi.useFakeTimers({ toFake: ["requestAnimationFrame"] });
    fireEvent.click(screen.getByRole("button", { name: "Forward :3000 from Box again" }));
    act(() => vi.advanceTimersToNextFrame());
    expect(stored()).toEqual({ autoForward: false, ignored: { "p2p:b": [8080] } });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Forward :8080 from Box again" }));
    fireEvent.click(screen.getByRole("button", { name: "Forward :8080 from Box again" }));
    act(() => vi.advanceTimersToNextFrame());
    vi.useRealTimers();
    expect(stored()).toEqual({ autoForward: false, ignored: {} });
    expect(screen.queryByText(/Never forwarded from/)).toBeNull();
    expect(document.activeElement).toBe(toggle);
  });
});
