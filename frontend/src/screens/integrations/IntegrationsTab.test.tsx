import { describe, expect, it } from "vitest";
import { fireEvent, render, waitFor, within } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { installFakeBridge } from "../../../testkit/fakeBridge";
import { registryStore } from "../../machines/registry";
import { slackHostsStore } from "../../machines/slackShare";
import { updateHostConnection } from "../../stores/hostConnection";
import { IntegrationsTab } from "./IntegrationsTab";

const who = (name: string) => ({ name, team_name: "Acme", team_domain: "acme" });

function machines() {
  registryStore.setState({ hosts: [
    { id: "local", alias: "local", label: "This machine", kind: "local" },
    { id: "p2p:studio", alias: "studio", label: "Studio", kind: "p2p" },
    { id: "p2p:old", alias: "old", label: "Old box", kind: "p2p" },
    { id: "p2p:away", alias: "away", label: "Away", kind: "p2p" },
  ] });
  for (const h of ["local", "p2p:studio", "p2p:old"]) updateHostConnection(h, { connected: true, healthy: true });
  // A machine that is not connected is not named, whatever it last said.
  slackHostsStore.setState({ byHost: { local: { configured: false }, "p2p:studio": { configured: true }, "p2p:old": "unsupported", "p2p:away": { configured: true } } });
}

const renderTab = (client: QueryClient) =>
  render(
    <QueryClientProvider client={client}>
      <IntegrationsTab />
    </QueryClientProvider>,
  );

describe("the Integrations tab", () => {
  it("names the connected machines that send their own Slack DMs, and those that need a gateway update", async () => {
    const bridge = installFakeBridge();
    bridge.handle("slack_status", () => ({ user: who("ann"), bot: who("palvenor") }));
    bridge.handle("linear_status", () => ({ connected: false, user_name: null, org_name: null }));
    machines();
    const view = renderTab(new QueryClient());
    const hint = await view.findByText("Connected as ann (Acme). DMs from Studio");
    expect(hint.getAttribute("title")).toBe(
      "Studio sends its own DMs, even with this device closed.\nOld box needs a gateway update; this device sends those while Palvenor runs.",
    );
  });

  it("disconnecting Linear stores its status and reads the issue lists again", async () => {
    const bridge = installFakeBridge();
    bridge.handle("slack_status", () => ({ user: null, bot: null }));
    bridge.handle("linear_status", () => ({ connected: true, user_name: "Ann", org_name: "Acme" }));
    bridge.handle("linear_disconnect", () => ({ connected: false, user_name: null, org_name: null }));
    const client = new QueryClient();
    const issueKeys = [["linear.issues", null, true], ["linear.issue", "ENG-1"], ["issue.list", "local", "/p", null, true]];
    for (const k of issueKeys) client.setQueryData(k, []);
    const view = renderTab(client);
    await view.findByText("Connected as Ann (Acme)");
    fireEvent.click(view.getByRole("button", { name: "Disconnect" }));
    const dialog = await view.findByRole("alertdialog", { name: "Disconnect Linear?" }).catch(() => view.findByRole("dialog", { name: "Disconnect Linear?" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Disconnect" }));
    await view.findByText("Not connected");
    await waitFor(() => expect(issueKeys.map((k) => client.getQueryState(k)?.isInvalidated)).toEqual([true, true, true]));
  });
});
