import { beforeEach, describe, expect, it } from "vitest";
import type { QueryClient } from "@tanstack/query-core";
import { installFakeBridge, type FakeBridge } from "../../../testkit/fakeBridge";
import { queryKeys } from "../keys";
import { createQueryClient } from "../queries";
import { setPhoneMuted } from "./push";
import { markReviewed } from "./reviews";

let fake: FakeBridge;
beforeEach(() => {
  fake = installFakeBridge({ hosts: ["local"] });
});

const phone = (muted: boolean) => ({ device_id: "d1", label: "Phone", platform: "ios", muted, via_account: false });
const queue = (reviewed: number | null) => ({ sessions: [{ session_id: "s", change_seq: 9, reviewed_seq: reviewed }] });

interface Case {
  method: string;
  key: ReturnType<typeof queryKeys.reviewQueue>;
  before: unknown;
  shown: unknown;
  change: (client: QueryClient) => Promise<void>;
}

// The list shows the change while the machine is asked, and is as it was when the machine refuses.
describe.each<[string, Case]>([
  ["a chat marked reviewed", {
    method: "session.set_reviewed", key: queryKeys.reviewQueue("local"), before: queue(3), shown: queue(9),
    change: (c) => markReviewed(c, "local", "s", 9),
  }],
  ["a phone muted", {
    method: "push.set_device_muted", key: queryKeys.pushDevices("local"), before: [phone(false)], shown: [phone(true)],
    change: (c) => setPhoneMuted(c, "local", "d1", true),
  }],
])("%s", (_name, c) => {
  it("shows at once and is put back when refused", async () => {
    const client = createQueryClient();
    client.setQueryData(c.key, c.before);
    let seen: unknown;
    fake.gateway.on("local", c.method, () => {
      seen = client.getQueryData(c.key);
      throw { type: "rpc", code: -1, message: "refused" };
    });
    await expect(c.change(client)).rejects.toThrow("refused");
    expect(seen).toEqual(c.shown);
    expect(client.getQueryData(c.key)).toEqual(c.before);
  });
});

it("a muted phone's list is the machine's answer once it takes the change", async () => {
  const client = createQueryClient();
  client.setQueryData(queryKeys.pushDevices("local"), [phone(false)]);
  fake.gateway.on("local", "push.set_device_muted", () => ({ devices: [phone(true), { ...phone(false), device_id: "d2" }] }));
  await setPhoneMuted(client, "local", "d1", true);
  expect(client.getQueryData(queryKeys.pushDevices("local"))).toEqual([phone(true), { ...phone(false), device_id: "d2" }]);
});
