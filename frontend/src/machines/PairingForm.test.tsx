import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../gateway/queries";
import { ApproveCodeForm } from "./AccountSection";
import { PairingForm } from "./PairingForm";
import { queryKeys } from "../gateway/keys";

afterEach(cleanup);

const pairingOf = (relays: string[]) =>
  "palvenorp2p1:" + btoa(JSON.stringify({ id: "abcdef0123456789xyz", relays, token: "t" })).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
const sourced = (value: string) => ({ value, source: "default", fallback: value });

/** The forms as the signed-out desktop app draws them, the relay configured as `relay`. */
function withAccount(ui: React.ReactNode, relay: string | null) {
  const client = createQueryClient();
  client.setQueryData(["account"], { state: "signed_out" });
  if (relay !== null) client.setQueryData(queryKeys.backend(), { site_origin: sourced("https://palvenor.example"), relay_url: sourced(relay) });
  return render(<QueryClientProvider client={client}>{ui}</QueryClientProvider>);
}

const prompt = () => screen.queryByText("Sign in to reach machines over the Palvenor relay");

describe("the pairing form's relay sign-in prompt", () => {
  it.each([
    { name: "nothing parses yet", text: "palvenorp2p1:", relay: "https://relay.palvenor.example", shown: true },
    { name: "the string goes through the configured relay", text: pairingOf(["https://relay.palvenor.example/"]), relay: "https://relay.palvenor.example", shown: true },
    { name: "the string names a self-hosted relay", text: pairingOf(["https://relay.home.test"]), relay: "https://relay.palvenor.example", shown: false },
    { name: "no relay is configured", text: pairingOf(["https://relay.home.test"]), relay: "", shown: true },
    { name: "the configuration is not known", text: pairingOf(["https://relay.home.test"]), relay: null, shown: true },
  ])("while $name: $shown", ({ text, relay, shown }) => {
    withAccount(<PairingForm onAdded={() => {}} offerSignIn />, relay);
    fireEvent.change(screen.getByLabelText("Pairing string"), { target: { value: text } });
    expect(prompt() !== null).toBe(shown);
  });

  it("a form that does not offer sign-in never shows it", () => {
    withAccount(<PairingForm onAdded={() => {}} card />, "https://relay.palvenor.example");
    expect(prompt()).toBeNull();
  });
});

describe("the approve-code form", () => {
  it("in a card says where the code comes from", () => {
    withAccount(<ApproveCodeForm onDone={() => {}} card />, null);
    expect(screen.getByText("Code shown on the machine")).toBeTruthy();
    const from = screen.getByTitle("Run gw login on the machine to get one");
    expect([from.textContent, from.querySelector("code")?.textContent]).toEqual(["from gw login", "gw login"]);
  });

  it.each([
    { name: "vowels, a space, 0 and 1", typed: ["abcdefgh 01"], shown: "ABCD-EFGH", said: true },
    { name: "a 1 typed into a good start, then the rest", typed: ["BCDF", "BCDF1", "BCDFGH"], shown: "BCDF-GH", said: true },
    { name: "a code of the alphabet in lower case", typed: ["bcdf ghjk"], shown: "BCDF-GHJK", said: false },
    { name: "a refused code typed again whole", typed: ["bcdf1", "BCDFGHJK"], shown: "BCDF-GHJK", said: false },
  ])("says why a code is refused: $name", ({ typed, shown, said }) => {
    withAccount(<ApproveCodeForm onDone={() => {}} />, null);
    const field = screen.getByRole("textbox", { name: "Code shown on the machine" });
    for (const value of typed) fireEvent.change(field, { target: { value } });
    expect((field as HTMLInputElement).value).toBe(shown);
    expect(screen.queryByText("Codes have no vowels, 0 or 1: type the code as gw login shows it.") !== null).toBe(said);
    expect((screen.getByRole("button", { name: "Approve" }) as HTMLButtonElement).disabled).toBe(shown.length < 9 || said);
  });

  it("elsewhere only its field is named so", () => {
    withAccount(<ApproveCodeForm onDone={() => {}} />, null);
    expect(screen.queryByTitle("Run gw login on the machine to get one")).toBeNull();
    expect(screen.getByRole("textbox", { name: "Code shown on the machine" })).toBeTruthy();
  });
});
