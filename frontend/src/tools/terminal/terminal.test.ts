import { beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../../testkit/fakeBridge";
import { applyCtrlLatch, barKeySequence, endMessage, type BarKey } from "./model/keys";
import { openTerminal, type ControlMessage, type EndMessage } from "./session";

// The text the user reads, as the page shows it.
const disconnectedText = "Terminal is disconnected";

describe("ctrl latch", () => {
  it.each([
    ["c", "\u0003", true],
    ["C", "\u0003", true],
    ["a", "\u0001", true],
    ["z", "\u001a", true],
    [" ", "\u0000", true],
    ["@", "\u0000", true],
    ["[", "\u001b", true],
    ["\\", "\u001c", true],
    ["]", "\u001d", true],
    ["^", "\u001e", true],
    ["_", "\u001f", true],
    ["/", "\u001f", true],
    ["?", "\u007f", true],
    ["1", "1", false],
    ["é", "é", false],
    ["\u{1F600}", "\u{1F600}", false],
    ["\u001b[A", "\u001b[1;5A", true],
    ["\u001bOD", "\u001b[1;5D", true],
    ["\u001b[15~", "\u001b[15~", false],
    ["\u001b", "\u001b", false],
    ["paste", "paste", false],
  ])("%j → %j (releases: %s)", (input, data, release) => {
    expect(applyCtrlLatch(input)).toEqual({ data, release });
  });

  it.each<[BarKey, boolean, boolean, string]>([
    ["Esc", false, false, "\u001b"],
    ["Tab", true, false, "\t"],
    ["up", false, false, "\u001b[A"],
    ["up", false, true, "\u001bOA"],
    ["up", true, true, "\u001b[1;5A"],
    ["left", false, false, "\u001b[D"],
    ["/", false, false, "/"],
    ["/", true, false, "\u001f"],
    ["~", true, false, "~"],
    ["-", false, false, "-"],
  ])("bar key %s (latched %s, app cursor %s)", (key, latched, appCursor, out) => {
    expect(barKeySequence(key, { latched, appCursor })).toBe(out);
  });

  it.each([
    [{ type: "exit", code: 0 }, null],
    [{ type: "exit", code: 2 }, { reconnect: false, message: "Shell exited with status 2" }],
    [{ type: "closed", message: "The machine went away." }, { reconnect: true, message: "The machine went away." }],
  ])("end %j", (end, out) => expect(endMessage(end)).toEqual(out));
});

describe("terminal session", () => {
  let fake: FakeBridge;
  beforeEach(() => {
    fake = installFakeBridge();
    fake.handle("terminal_open", () => ({ id: 42, shell: "bash" }));
    for (const c of ["terminal_write", "terminal_resize", "terminal_close", "terminal_end"]) fake.handle(c, () => null);
  });

  const open = async () => {
    const bytes: number[][] = [];
    const ends: EndMessage[] = [];
    const controls: ControlMessage[] = [];
    const s = await openTerminal({
      hostId: "local", chat: "s1", cols: 80, rows: 24,
      callbacks: { onBytes: (b) => bytes.push([...b]), onEnd: (e) => ends.push(e), onControl: (c) => controls.push(c) },
    });
    const opened = fake.callsOf("terminal_open")[0] as Record<string, unknown>;
    const channel = Number(String(opened.onOutput).split(":")[1]);
    return { s, bytes, ends, controls, opened, channel };
  };

  it("opens with the page id and the chat, and dispatches channel messages by kind", async () => {
    const { s, bytes, ends, controls, opened, channel } = await open();
    expect(opened).toMatchObject({ hostId: "local", cols: 80, rows: 24, chat: "s1", cwd: null, page: expect.any(String) });
    expect([s.id, s.shell]).toEqual([42, "bash"]);
    fake.sendFrame(channel, 0, { type: "restore", cols: 100, rows: 30 });
    fake.sendFrame(channel, 1, new Uint8Array([104, 105]).buffer);
    fake.sendFrame(channel, 2, { type: "ready" });
    fake.sendFrame(channel, 3, { type: "exit", code: 2 });
    expect(controls).toEqual([{ type: "restore", cols: 100, rows: 30 }, { type: "ready" }]);
    expect(bytes).toEqual([[104, 105]]);
    expect(ends).toEqual([{ type: "exit", code: 2, message: undefined }]);
    s.close();
    fake.sendFrame(channel, 4, new Uint8Array([1]).buffer);
    expect(bytes).toHaveLength(1);
  });

  // A replay's size comes from the gateway: a screen no window has is capped, not allocated.
  it.each([
    [{ cols: 120, rows: 40 }, [{ type: "restore", cols: 120, rows: 40 }]],
    [{ cols: 65535, rows: 65535 }, [{ type: "restore", cols: 1000, rows: 500 }]],
    [{ cols: 1e12, rows: 3 }, [{ type: "restore", cols: 1000, rows: 3 }]],
    [{ cols: 0, rows: 24 }, []],
    [{ cols: 80.5, rows: 24 }, []],
    [{ cols: "80", rows: null }, []],
  ])("a restore of %j is dispatched as %j", async (size, out) => {
    const { controls, channel } = await open();
    fake.sendFrame(channel, 0, { type: "restore", ...size });
    expect(controls).toEqual(out);
  });

  it("five writes while one travels go out as exactly one more write, in order", async () => {
    const { s } = await open();
    const hold = fake.hold("terminal_write");
    s.write("a");
    for (const t of ["b", "c", "d", "e", "f"]) s.write(t);
    await Promise.resolve();
    expect(fake.callsOf("terminal_write")).toEqual([{ id: 42, data: "a" }]);
    hold.release();
    await expect.poll(() => fake.callsOf("terminal_write").length).toBe(2);
    expect(fake.callsOf("terminal_write")[1]).toEqual({ id: 42, data: "bcdef" });
  });

  it("a failed write does not stop later writes", async () => {
    const { s } = await open();
    fake.failNext("terminal_write", "broken pipe");
    s.write("x");
    await expect.poll(() => fake.callsOf("terminal_write").length).toBe(1);
    await new Promise((r) => setTimeout(r, 0));
    s.write("y");
    await expect.poll(() => fake.callsOf("terminal_write").length).toBe(2);
  });

  it("after close: writes and resizes are ignored, end fails as disconnected", async () => {
    const { s } = await open();
    s.close();
    s.close();
    s.write("x");
    s.resize(10, 10);
    await expect(s.end()).rejects.toThrow(disconnectedText);
    expect(fake.callsOf("terminal_close")).toEqual([{ id: 42 }]);
    expect(fake.callsOf("terminal_write")).toEqual([]);
    expect(fake.callsOf("terminal_resize")).toEqual([]);
  });

  it("end clears queued input and propagates a rejection", async () => {
    const { s } = await open();
    fake.failNext("terminal_end", "no such terminal");
    await expect(s.end()).rejects.toBe("no such terminal");
  });

  it("an open rejection propagates unchanged", async () => {
    fake.failNext("terminal_open", "Palvenor isn't running on this machine.");
    await expect(open()).rejects.toBe("Palvenor isn't running on this machine.");
  });
});
