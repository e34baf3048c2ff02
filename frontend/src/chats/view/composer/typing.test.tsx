import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "@testing-library/react";
import { mountComposer } from "../../../../testkit/composer";

// The box measures its width with a resize observer; these report when the test says.
const observers = new Set<() => void>();
const resized = () => {
  for (const fn of observers) fn();
};
beforeEach(() => {
  vi.stubGlobal("ResizeObserver", class {
    constructor(private readonly fn: () => void) {}
    observe() { observers.add(this.fn); }
    disconnect() { observers.delete(this.fn); }
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
  observers.clear();
});

const nativeValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!;

// The event being dispatched, as a browser tells it (React takes an update's urgency from it).
let dispatching: Event | undefined;
Object.defineProperty(window, "event", { configurable: true, get: () => dispatching });

// A key typed as the browser delivers it: the text is edited first, then the input event goes
// to the box's own listeners, then (after the microtasks queued meanwhile have run, as the
// browser runs them between listeners) on up to the page's root, where the change is taken.
async function typeKey(box: HTMLTextAreaElement, key: string) {
  const at = box.selectionStart;
  const text = nativeValue.get!.call(box);
  nativeValue.set!.call(box, text.slice(0, at) + key + text.slice(at));
  box.setSelectionRange(at + 1, at + 1);
  const hold = (e: Event) => e.stopImmediatePropagation();
  box.addEventListener("input", hold);
  const event = new InputEvent("input", { bubbles: true, data: key, inputType: "insertText" });
  dispatching = event;
  box.dispatchEvent(event);
  box.removeEventListener("input", hold);
  // Microtasks run with the event still being dispatched.
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
  dispatching = undefined;
  await act(async () => {
    box.parentElement!.dispatchEvent(Object.defineProperty(new InputEvent("input", { bubbles: true, data: key }), "target", { value: box }));
  });
}

describe("typing into the composer", () => {
  it("keeps a key typed while another render of the box is due", async () => {
    const { box } = mountComposer("local\u0000typing");
    box.focus();
    await typeKey(box, "t");
    await typeKey(box, "h");
    expect(box.value).toBe("th");
    // The box's width changes (a render of it is due), then a key arrives before that render.
    box.getBoundingClientRect = () => ({ width: 480, height: 24, top: 0, left: 0, right: 480, bottom: 24, x: 0, y: 0, toJSON: () => ({}) });
    resized();
    await typeKey(box, "e");
    await act(async () => {});
    expect(box.value).toBe("the");
  });
});
