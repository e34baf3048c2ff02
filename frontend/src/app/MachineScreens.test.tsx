import { describe, expect, it } from "vitest";
import { render } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { installFakeBridge } from "../../testkit/fakeBridge";
import { registryStore } from "../machines/registry";
import { machineName, terminalTitle } from "./MachineScreens";
import { ScreenFor } from "./Screens";

const hosts = [
  { id: "local", alias: "local", label: "local", kind: "local" as const },
  { id: "p2p:8f3a", alias: "studio", label: "Studio", kind: "p2p" as const },
];

describe("a machine's terminal and Worktrees screens", () => {
  it("are titled with the machine's name and the project's label, not the host id or the folder's last part", () => {
    expect(machineName("p2p:8f3a", hosts)).toBe("Studio");
    expect(machineName("local", hosts)).toBe("This machine");
    expect(machineName("p2p:gone", hosts)).toBe("p2p:gone");
    const labels = new Map([["p2p:8f3a\u0000/home/me/proj", "Website"]]);
    expect(terminalTitle("p2p:8f3a", "/home/me/proj", labels, "Studio")).toBe("Website");
    expect(terminalTitle("p2p:8f3a", "/home/me/proj/", labels, "Studio")).toBe("Website");
    expect(terminalTitle("local", "/home/me/proj", labels, "This machine")).toBe("proj");
    expect(terminalTitle("p2p:8f3a", null, labels, "Studio")).toBe("Studio");
  });

  it.each([
    ["terminal", { kind: "terminal", hostId: "p2p:8f3a" }],
    ["worktrees", { kind: "utility", which: "worktrees", hostId: "p2p:8f3a" }],
  ] as const)("the %s screen of a remote machine names it", async (_name, view) => {
    installFakeBridge();
    registryStore.setState({ hosts });
    const screen = render(
      <QueryClientProvider client={new QueryClient()}>
        <ScreenFor view={view} defaultHost="local" isMac={false} newChatNonce={0} />
      </QueryClientProvider>,
    );
    await screen.findByText("Studio", {}, { timeout: 10_000 });
    expect(screen.container.textContent).not.toContain("p2p:8f3a");
  });
});
