import { describe, expect, it } from "vitest";
import { shortEmail, startScreenFor, type StartScreenInputs } from "./startScreen";

const base: StartScreenInputs = { phone: true, pairedCount: 0, accountFeatures: true, accountState: undefined, accountFailed: false, machineOpened: false };

describe("phone start screen", () => {
  it.each<[string, Partial<StartScreenInputs>, ReturnType<typeof startScreenFor>]>([
    ["not a phone", { phone: false, accountState: "signed_out" }, null],
    ["a machine is paired", { pairedCount: 1, accountState: "signed_out" }, null],
    ["no account outside the shell", { accountFeatures: false }, "pairing"],
    ["account not known yet", {}, "loading"],
    ["account not known, its query failed", { accountFailed: true }, "sign-in"],
    ["account not known, a machine was opened", { machineOpened: true }, null],
    ["signed in", { accountState: "signed_in" }, "machines"],
    ["signed in, a machine was opened", { accountState: "signed_in", machineOpened: true }, null],
    ["signed out", { accountState: "signed_out", machineOpened: true }, "sign-in"],
    ["signing in", { accountState: "signing_in" }, "sign-in"],
  ])("%s", (_name, o, want) => expect(startScreenFor({ ...base, ...o })).toBe(want));
});

describe("short e-mail", () => {
  it.each([
    ["ada@example.com", "ada@example.com"],
    ["exactly.twenty8@example.com1", "exactly.twenty8@example.com1"],
    ["ada.lovelace@analytical-engine.example.org", "ada.lovelace@analytical-eng…"],
    ["a.very.long.local.part.indeed@x.org", "a.very.long.local.part.indeed@…"],
  ])("%s → %s", (email, shown) => {
    expect(shortEmail(email)).toBe(shown);
  });
});
