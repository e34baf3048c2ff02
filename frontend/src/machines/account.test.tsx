import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { installFakeBridge, type FakeBridge } from "../../testkit/fakeBridge";
import { createQueryClient } from "../gateway/queries";
import { keys } from "../storage/keys";
import { readFlag, writeFlag } from "../storage/records";
import { useAccount, useAccountEvents } from "./account";

// Bounds for a loaded machine; the answers normally come in milliseconds.
const slow = { timeout: 10_000 };
const signedIn = { state: "signed_in", user: { id: "u1", name: "Ann", email: "ann@example.com", email_verified: true, image: null }, site_origin: "https://site.example", checked_at_ms: null, last_error: null };
let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.handle("account_status", () => signedIn);
  bridge.handle("account_machines", () => ({ machines: [], fetched_at_ms: 1, error: null, local_endpoint_id: null, link_error: null }));
  // The command answers; no account-changed event follows here.
  bridge.handle("account_sign_out", () => ({ state: "signed_out", reason: null }));
  writeFlag(keys.accountMachineOpened, true);
});

describe("the machine-opened flag", () => {
  it("stays while signed in and is cleared by a sign-out, from the command's answer alone", async () => {
    const { result } = renderHook(
      () => {
        useAccountEvents();
        return useAccount();
      },
      { wrapper: ({ children }) => <QueryClientProvider client={createQueryClient()}>{children}</QueryClientProvider> },
    );
    await vi.waitFor(() => expect(result.current.status?.state).toBe("signed_in"), slow);
    expect(readFlag(keys.accountMachineOpened)).toBe(true);
    await act(async () => {
      await result.current.signOut();
    });
    await vi.waitFor(() => expect(readFlag(keys.accountMachineOpened)).toBe(false), slow);
  });
});
