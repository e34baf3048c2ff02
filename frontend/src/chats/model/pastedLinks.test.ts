import { describe, expect, it } from "vitest";
import type { ComposerMention } from "./mentions";
import { linkRange, pastedLink, sameGithubIssue } from "./pastedLinks";

describe("pasted links", () => {
  it.each([
    ["https://acme.slack.com/archives/C024BE91L/p1700000000123456", { kind: "slack", url: "https://acme.slack.com/archives/C024BE91L/p1700000000123456" }],
    ["  https://github.com/me/proj/issues/12\n", { kind: "github", url: "https://github.com/me/proj/issues/12", owner: "me", repo: "proj", number: 12 }],
    ["https://github.com/Me/my.proj/issues/7/", { kind: "github", url: "https://github.com/Me/my.proj/issues/7/", owner: "Me", repo: "my.proj", number: 7 }],
    ["https://github.com/me/proj/issues/7#issuecomment-1", { kind: "github", url: "https://github.com/me/proj/issues/7#issuecomment-1", owner: "me", repo: "proj", number: 7 }],
    ["https://linear.app/acme/issue/eng-42/fix-the-login", { kind: "linear", url: "https://linear.app/acme/issue/eng-42/fix-the-login", key: "ENG-42" }],
    ["https://linear.app/acme/issue/ENG-42", { kind: "linear", url: "https://linear.app/acme/issue/ENG-42", key: "ENG-42" }],
    // Not references: other hosts, plain http, pull requests, other text around the link.
    ["http://github.com/me/proj/issues/12", null],
    ["https://github.com/me/proj/pull/12", null],
    ["https://github.com.evil.example/me/proj/issues/12", null],
    ["https://gitlab.com/me/proj/issues/12", null],
    ["see https://github.com/me/proj/issues/12", null],
    ["https://linear.app/acme/project/eng-42", null],
    ["https://linear.app/acme/issue/42", null],
    ["#12", null],
    ["", null],
  ])("%j", (text, link) => expect(pastedLink(text)).toEqual(link));

  it("a fetched GitHub issue counts only when it names the pasted repository and number", () => {
    const link = { owner: "Me", repo: "Proj", number: 12 };
    expect(sameGithubIssue("https://github.com/me/proj/issues/12/", link)).toBe(true);
    expect(sameGithubIssue("https://github.com/other/proj/issues/12", link)).toBe(false);
    expect(sameGithubIssue("https://github.com/me/proj/issues/120", link)).toBe(false);
  });

  it("the link is found where it was pasted, else where it moved, never inside a token", () => {
    const link = "https://x.test/a";
    const token: ComposerMention = {
      start: 0, end: 20, token: "Slack #g: about https", hostId: "local",
      reference: { type: "file_reference", path: "p", workspace_path: "/w" },
    };
    expect(linkRange(`see ${link} now`, [], link, 4)).toEqual({ start: 4, end: 20 });
    expect(linkRange(`typed see ${link}`, [], link, 4)).toEqual({ start: 10, end: 26 });
    expect(linkRange(`${link} and ${link}`, [{ ...token, start: 0, end: 16 }], link, 0)).toEqual({ start: 21, end: 37 });
    expect(linkRange("the link is gone", [], link, 4)).toBeNull();
  });
});
