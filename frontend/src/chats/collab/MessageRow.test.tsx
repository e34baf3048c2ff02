import { describe, expect, it } from "vitest";
import { act, fireEvent, render } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import type { AgentMessageEntry, Receipt } from "../model/timeline";
import { MessageRow, type MessageRowActions } from "./MessageRow";

const uncertain: Receipt = { message_id: "m1", state: "uncertain", reason: "no answer" };
const entry = (delivery: Receipt): AgentMessageEntry => ({
  kind: "agent_message", key: "msg-1", from: { handle: "m/s1" }, to: { handle: "m/s2", title: "Helper" }, text: "hello",
  direction: "out", report: false, human: true, messageId: "m1", delivery,
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function setup() {
  const check = deferred<Receipt | null>();
  const actions: MessageRowActions = {
    reply: () => {},
    retry: () => Promise.resolve(true),
    sendCopy: () => Promise.resolve(true),
    check: () => check.promise,
  };
  const client = new QueryClient();
  const view = render(<QueryClientProvider client={client}><MessageRow entry={entry(uncertain)} actions={actions} /></QueryClientProvider>);
  const rerender = (e: AgentMessageEntry) => view.rerender(<QueryClientProvider client={client}><MessageRow entry={e} actions={actions} /></QueryClientProvider>);
  const line = () => view.container.querySelector("[data-delivery]");
  const buttons = () => [...view.container.querySelectorAll<HTMLButtonElement>("[data-delivery] button")];
  return { view, check, rerender, line, buttons };
}

describe("a message's delivery line", () => {
  it("runs one action at a time and shows the checked receipt in place of the message's own", async () => {
    const { check, line, buttons } = setup();
    expect(buttons().map((b) => b.textContent)).toEqual(["Check delivery", "Send again…"]);
    fireEvent.click(buttons()[0]!);
    expect(buttons().every((b) => b.disabled)).toBe(true);
    await act(async () => check.resolve({ message_id: "m1", state: "queued", waiting: "pull" }));
    expect(line()?.textContent).toBe("Waiting to be picked up");
  });

  it("a receipt the message got while the check ran wins over the check's answer", async () => {
    const { check, line, rerender } = setup();
    fireEvent.click([...document.querySelectorAll<HTMLButtonElement>("[data-delivery] button")][0]!);
    rerender(entry({ message_id: "m1", state: "delivered" }));
    expect(line()).toBeNull();
    await act(async () => check.resolve({ message_id: "m1", state: "uncertain", reason: "stale" }));
    expect(line()).toBeNull();
  });
});
