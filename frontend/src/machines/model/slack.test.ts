import { describe, expect, it } from "vitest";
import { parseSlackLink, shareAction, shareName, sharing, slackMessage } from "./slack";

describe("Slack texts and links", () => {
  it.each<[string, Parameters<typeof slackMessage>[1], string]>([
    ["attention", { title: "Fix login", machine: "Box", agent: "Claude" }, "*Fix login* needs your input on *Box* · Claude"],
    ["completed", { title: "***", machine: "" }, "*New chat* finished on *a machine*"],
    ["failed", { title: " <b> & *x* ", machine: "a>b", agent: "A&B " }, "*&lt;b&gt; &amp; x* failed on *a&gt;b* · A&amp;B"],
  ])("%s message", (kind, info, want) => expect(slackMessage(kind as "attention", info, true)).toBe(want));

  it("sends nothing while notifications are off", () => expect(slackMessage("failed", { title: "x" }, false)).toBeNull());

  it.each([
    ["https://acme.slack.com/archives/C0123ABC/p1712345678901234", "acme"],
    ["  https://Acme.slack.com/archives/C0123ABC/p1712345678901234?thread_ts=1.2&cid=C1 ", "acme"],
    ["https://big.enterprise.slack.com/archives/C9/p1712345678901234", "big"],
    ["http://acme.slack.com/archives/C0123ABC/p1712345678901234", null],
    ["https://acme.slack.com/archives/C0123ABC/p171234567890", null],
    ["https://acme.slack.com.evil.example/archives/C0123ABC/p1712345678901234", null],
    ["https://slack.com/archives/C0123ABC/p1712345678901234", null],
  ])("link %j → %j", (text, workspace) => expect(parseSlackLink(text)?.workspace ?? null).toBe(workspace));
});

describe("handing the bot to machines", () => {
  const id = (name: string) => ({ name, team_name: "Acme" });
  it("shares only with both identities and notifications on", () => {
    expect(sharing({ user: id("ann"), bot: null }, true)).toEqual({ on: false, fingerprint: "" });
    expect(sharing({ user: id("ann"), bot: id("pal") }, false).on).toBe(false);
    expect(sharing({ user: id("ann"), bot: id("pal") }, true)).toEqual({ on: true, fingerprint: "pal|ann|Acme" });
  });
  it.each([
    [false, true, "share"],
    [true, true, "share"],
    [true, false, "clear"],
    [false, false, "read"],
  ])("was %s, now %s → %s", (was, now, want) => expect(shareAction(was, now)).toBe(want));
  it("names remote machines only", () => {
    expect([shareName("local", "Box"), shareName("p2p:x", "  "), shareName("p2p:x", " Lab ")]).toEqual([null, null, "Lab"]);
  });
});
