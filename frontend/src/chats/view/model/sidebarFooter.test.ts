import { describe, expect, it } from "vitest";
import { accountButton, machineLine } from "./sidebarFooter";

describe("sidebar foot", () => {
  it.each([
    [{ label: "Lab", health: "up", blockDetail: "gateway incompatible" }, { tooltip: "Chats on Lab are blocked: gateway incompatible. Open Options to fix.", action: "options" }],
    [{ label: "Lab", health: "offline", blockDetail: "gateway out of date" }, { tooltip: "Chats on Lab are blocked: gateway out of date. Open Options to fix.", action: "options" }],
    [{ label: "Lab", health: "up", blockDetail: null }, { tooltip: "Terminal on Lab", action: "terminal" }],
    [{ label: "Lab", health: "unhealthy", blockDetail: null }, { tooltip: "Terminal on Lab", action: "terminal" }],
    [{ label: "Lab", health: "offline", blockDetail: null }, { tooltip: "Lab is offline", action: "settings" }],
    [{ label: "Lab", health: "offline", blockDetail: null, offlineDetail: "Lab's relay is down" }, { tooltip: "Lab's relay is down", action: "settings" }],
  ] as const)("machine line %j", (m, line) => expect(machineLine(m)).toEqual(line));

  it.each([
    [undefined, { text: "Account", letter: null, title: null }],
    [{ state: "signed_out" }, { text: "Sign in", letter: null, title: null }],
    [{ state: "signing_in" }, { text: "Signing in…", letter: null, title: null }],
    [{ state: "signed_in", user: { name: "  ann lee ", email: "ann@x.test" } }, { text: "ann lee", letter: "A", title: "Account: ann@x.test" }],
    [{ state: "signed_in", user: { name: " ", email: "bo@x.test" } }, { text: "bo@x.test", letter: "B", title: "Account: bo@x.test" }],
  ] as const)("account %j", (s, b) => expect(accountButton(s)).toEqual(b));
});
