import { describe, expect, it } from "vitest";
import { childCard } from "./childCard";
import { childState, collabCallLabel, collabTarget, collabTool, isCompactCollabCall, readDispatch } from "./collab";
import { agentLabel, childrenOf, dispatchDetailLine, findChat, knownMachines, knownTarget, parentTarget, type CachedAgent, type Dispatcher, type ParentTarget } from "./collabLookup";
import type { ChildReport } from "./facts";
import type { ChatRow } from "./fleet";
import type { Json } from "./json";

const call = (name: string, o: Json = {}): Json => ({ type: "tool_call", kind: "mcp", name, ...o });

const row = (hostId: string, sessionId: string, o: Partial<ChatRow> = {}): ChatRow =>
  ({
    hostId, sessionId, hostLabel: hostId === "local" ? "This machine" : `Box ${hostId}`, title: "", agent_info: null, parent: null,
    state: "idle", errored: false, hiddenAtMs: null, lastActivityMs: 0, ...o,
  }) as ChatRow;

const agents: CachedAgent[][] = [[{ id: "coder", display_name: "Coder" }], [{ id: "coder", display_name: "Other coder" }, { id: "rev", display_name: "Reviewer" }]];

describe("collaboration tools among tool calls", () => {
  it.each<[string, Json, string | undefined]>([
    ["bare name", call("send"), "send"],
    ["name with blanks around it", call("  wait "), "wait"],
    ["the mcp prefix", call("mcp__palvenor__dispatch"), "dispatch"],
    ["the product name and a dot", call("palvenor.send"), "send"],
    ["the product name and a slash", call("palvenor/agents_list"), "agents_list"],
    ["the product name and a colon", call("palvenor:chats_list"), "chats_list"],
    ["the product name and an underscore", call("palvenor_cancel"), "cancel"],
    ["another kind", call("palvenor.send", { kind: "exec" }), undefined],
    ["another server's tool of the same name", call("mcp__other__send"), undefined],
    ["the product name with no separator", call("palvenorsend"), undefined],
    ["not a collaboration tool", call("palvenor.delete"), undefined],
    ["not a tool call", { type: "reasoning", kind: "mcp", name: "send" }, undefined],
  ])("%s", (_name, payload, want) => expect(collabTool(payload)).toBe(want));

  it.each<[string, Json, boolean]>([
    ["a send with a JSON answer", call("send", { output: "{\"ok\":true}" }), true],
    ["a wait with no answer yet", call("wait", { output: "" }), true],
    ["a listing", call("chats_list", { output: { chats: [] } }), true],
    ["a send that failed", call("send", { output: "{}", presentation: { failed: true } }), false],
    ["a send answered with an error text", call("send", { output: "no such chat" }), false],
    ["a read is never compact", call("read", { output: "{}" }), false],
    ["a dispatch is never compact", call("dispatch", { output: "{}" }), false],
  ])("%s: compact %s", (_name, payload, want) => expect(isCompactCollabCall(payload)).toBe(want));

  it.each<[string, Json, string | undefined]>([
    ["send aims at its input's to", call("send", { input: { to: "m/s1" } }), "m/s1"],
    ["read aims at its handle", call("read", { input: { handle: "s2" } }), "s2"],
    ["cancel aims at its handle", call("cancel", { input: { handle: "m/s3" } }), "m/s3"],
    ["the parent is never a chat to look up", call("send", { input: { to: "parent" } }), undefined],
    ["wait aims at nothing", call("wait", { input: { handles: ["a"] } }), undefined],
  ])("%s", (_name, payload, want) => expect(collabTarget(payload)).toBe(want));
});

describe("dispatch readings", () => {
  it.each<{ name: string; input?: Json; output?: unknown; want: Partial<ReturnType<typeof readDispatch>> }>([
    {
      name: "status fields win over the input",
      input: { agent: "in-agent", title: "in title", prompt: "do it", machine: "in-box" },
      output: JSON.stringify({ handle: "m1/s9", status: { agent_id: "coder", title: "Fix", machine_name: "Box", state: "running", machine: "m1", parent: { machine: "m1" } } }),
      want: { agentId: "coder", title: "Fix", prompt: "do it", handle: "m1/s9", sessionId: "s9", machineName: "Box", sameMachine: true, state: "running", failed: false },
    },
    {
      name: "the session object stands for the status; empty strings count as absent",
      input: { agent: "", agent_id: "rev", prompt: "\n  first line\nsecond" },
      output: { session: { handle: "s7", title: "", session_id: "", state: "weird" } },
      want: { agentId: "rev", title: "first line", handle: "s7", sessionId: "s7", sameMachine: false, failed: false },
    },
    { name: "an error text reads as failed", input: { prompt: "p" }, output: "dispatch refused: limit", want: { failed: true, title: "p" } },
    { name: "no output yet is not failed", input: {}, output: "", want: { failed: false, title: "" } },
    { name: "a machine of its own differs from the parent's", output: { handle: "a/s", status: { machine: "a", parent: { machine: "b" } } }, want: { sameMachine: false } },
  ])("$name", ({ input, output, want }) => expect(readDispatch(call("dispatch", { input, output }))).toMatchObject(want));

  it.each<[string, Json, boolean, { state?: string | null; lastTurnFailed?: boolean } | null, string]>([
    ["a failed dispatch", { output: "nope" }, false, { state: "running" }, "failed"],
    ["the call still running", { output: "{\"handle\":\"s\"}" }, true, { state: "idle" }, "starting"],
    ["no state known", { output: "{\"handle\":\"s\"}" }, false, null, "starting"],
    ["the payload's state when the child is unknown", { output: "{\"handle\":\"s\",\"status\":{\"state\":\"running\"}}" }, false, null, "working"],
    ["waiting on the user", { output: "{\"handle\":\"s\"}" }, false, { state: "requires_action" }, "needs_you"],
    ["the last turn failed", { output: "{\"handle\":\"s\"}" }, false, { state: "idle", lastTurnFailed: true }, "failed"],
    ["idle", { output: "{\"handle\":\"s\"}" }, false, { state: "idle" }, "idle"],
  ])("child state: %s", (_name, o, running, known, want) => expect(childState(readDispatch(call("dispatch", o)), running, known)).toBe(want));
});

describe("collaboration call labels", () => {
  const rows = [row("m1", "s1", { title: "Fix login", agent_info: { id: "coder" } }), row("m2", "s2", { agent_info: { id: "rev", display_name: "Rita" } })];
  const lookup = (t: string) => knownTarget(rows, agents, t);
  it.each<[string, Json, boolean, string]>([
    ["a send running, to a known chat on another machine", call("send", { input: { to: "m1/s1" } }), true, "Sending to Coder — “Fix login”"],
    ["a send to a known chat without a title", call("send", { input: { to: "s2" } }), false, "Sent to Rita"],
    ["a send to the parent", call("send", { input: { to: "parent" } }), false, "Sent to the parent chat"],
    ["a send with no target", call("send", { input: {} }), false, "Sent to a chat"],
    ["a send to an unknown chat names the handle", call("send", { input: { to: "x/zz" } }), false, "Sent to x/zz"],
    ["the output's target object wins", call("send", { input: { to: "s1" }, output: { to: { title: "T", agent_name: "Bo" } } }), false, "Sent to Bo — “T”"],
    ["an output target without an agent", call("read", { input: { handle: "s1" }, output: "{\"status\":{\"title\":\"T\"}}" }), false, "Read Agent — “T”"],
    ["a cancel", call("cancel", { input: { handle: "s1" } }), false, "Cancelled Coder — “Fix login”"],
    ["a wait on messages, running", call("wait", { input: {} }), true, "Waiting for messages…"],
    ["a wait on two chats that saw nothing", call("wait", { input: { watch: ["a", "b"] }, output: "{\"events\":[]}" }), false, "Waited for 2 chats"],
    ["a wait on one chat with changes", call("wait", { input: { handles: ["a"] }, output: { changes: [1, 2] } }), false, "Waited for a chat: 2 events"],
    ["a wait with one event", call("wait", { input: {}, output: { events: [1] } }), false, "Waited for messages: 1 event"],
    ["agents listed", call("agents_list", { output: { agents: [1] } }), false, "Listed 1 agent"],
    ["no agents listed", call("agents_list", { output: "{}" }), false, "Listed agents"],
    ["chats listed", call("chats_list", { output: { chats: [1, 2, 3] } }), false, "Listed 3 chats"],
  ])("%s", (_name, payload, running, want) => expect(collabCallLabel(payload, running, lookup)).toBe(want));
});

describe("cached chats and agents", () => {
  it("finds a chat by id in the first list that has it, and a chat's children", () => {
    const rows = [
      row("a", "s1", { title: "first" }), row("b", "s1", { title: "second" }),
      row("a", "c1", { parent: { session_id: "s1" } }), row("b", "c2", { parent: { session_id: "s1" } }),
      row("a", "c3", { parent: { session_id: "s1" }, hiddenAtMs: 5 }), row("a", "c4", { parent: { session_id: "other" } }),
    ];
    expect(findChat(rows, "s1")?.title).toBe("first");
    expect(findChat(rows, "nope")).toBeUndefined();
  });

  describe("a chat's children, of one id on two machines", () => {
    // "s1" is a chat on both "local" (this machine, "aaa") and "p2p:bbb"; "p2p:ccc" lists none.
    const machines = knownMachines([{ id: "local", label: "local" }, { id: "p2p:bbb", label: "Box" }, { id: "p2p:ccc", label: "Tower" }], "aaa");
    const rows = [
      // A chat whose record names itself is not its own child.
      row("local", "s1", { parent: { session_id: "s1" } }), row("p2p:bbb", "s1"),
      row("local", "mine", { parent: { session_id: "s1" } }),
      row("p2p:bbb", "theirs", { parent: { session_id: "s1" } }),
      row("p2p:ccc", "sent-here-by-id", { parent: { session_id: "s1", machine: "aaa" } }),
      row("p2p:ccc", "sent-there-by-name", { parent: { session_id: "s1", machine_name: "Box" } }),
      row("p2p:bbb", "sent-here-by-name", { parent: { session_id: "s1", machine_name: "This machine" } }),
      // Archived by the user, it is still a child (the gateway's own archived chats never reach the rows).
      row("local", "archived-by-user", { parent: { session_id: "s1" }, hiddenAtMs: 5 }),
      row("local", "other", { parent: { session_id: "s2" } }),
    ];
    it.each<[string, string, string[]]>([
      ["this machine's chat", "local", ["mine", "sent-here-by-id", "sent-here-by-name", "archived-by-user"]],
      ["the other machine's chat of the same id", "p2p:bbb", ["theirs", "sent-there-by-name"]],
      ["a machine without that chat", "p2p:ccc", []],
    ])("%s", (_name, hostId, want) =>
      expect(childrenOf(rows, { hostId, sessionId: "s1" }, machines).map((r) => r.sessionId)).toEqual(want));
  });

  it.each<[string, ChatRow | undefined, string | undefined, string]>([
    ["the chat's own agent name", row("a", "s", { agent_info: { id: "coder", display_name: "Mine" } }), "rev", "Mine"],
    ["the first agent list's name", row("a", "s", { agent_info: { id: "coder" } }), undefined, "Coder"],
    ["the given id through the lists", undefined, "rev", "Reviewer"],
    ["an id no list knows", undefined, "ghost", "ghost"],
    ["nothing at all", undefined, undefined, "Agent"],
  ])("agent label: %s", (_name, chat, id, want) => expect(agentLabel(chat, id, agents)).toBe(want));

  it.each<[string, ChatRow[], string]>([
    ["the found chat's live title, agent and machine", [row("m2", "p", { title: "Live", agent_info: { id: "rev" } })], "Dispatched by “Live” — Reviewer on Box m2"],
    ["what the record says when the chat is not cached", [], "Dispatched by “Old” — Coder on Far box"],
  ])("dispatch detail line: %s", (_name, rows, want) =>
    expect(dispatchDetailLine({ sessionId: "p", title: "Old", agentId: "coder", machineName: "Far box" }, rows, agents)).toBe(want));
});

describe("child chat cards", () => {
  const dispatch = (output: unknown, input: Json = { agent: "coder", prompt: "Write the tests" }) => call("dispatch", { input, output });
  const base = { callRunning: false, callStartedAtMs: 1_000, callEndedAtMs: 4_000, parentHostId: "m1", agents };

  it.each<{ name: string; payload: Json; child?: ChatRow; running?: boolean; report?: ChildReport; want: Partial<ReturnType<typeof childCard>> }>([
    {
      name: "a child the page knows: its live state, title and last activity",
      payload: dispatch({ handle: "m1/c", status: { state: "idle", title: "Old title", last_message: "done" } }),
      child: row("m1", "c", { state: "running", title: "Live title", lastActivityMs: 9_000 }),
      want: { status: "working", title: "Live title", agentName: "Coder", machine: null, time: { fromMs: 1_000, toMs: null }, lastMessage: null,
        opens: { hostId: "m1", sessionId: "c" }, accessibleName: "Coder — Live title: working. Open the chat" },
    },
    {
      name: "an idle child shows its last message and the time up to its last activity",
      payload: dispatch({ handle: "c", status: { last_message: { text: "All green" } } }),
      child: row("m1", "c", { state: "idle", lastActivityMs: 9_000 }),
      want: { status: "idle", title: "Write the tests", time: { fromMs: 1_000, toMs: 9_000 }, lastMessage: "All green" },
    },
    {
      name: "a child on another machine the page does not know is not clickable",
      payload: dispatch({ handle: "m9/c", status: { machine_name: "Far box", state: "idle", machine: "m9", parent: { machine: "m1" } } }),
      want: { status: "idle", machine: "Far box", opens: null, time: { fromMs: 1_000, toMs: 4_000 }, accessibleName: "Coder — Write the tests: idle" },
    },
    {
      name: "an unknown child on the same machine opens on the parent's machine",
      payload: dispatch({ handle: "m1/c", status: { machine_name: "Here", state: "idle", machine: "m1", parent: { machine: "m1" } } }),
      want: { machine: null, opens: { hostId: "m1", sessionId: "c" } },
    },
    {
      name: "a known child on another machine names it",
      payload: dispatch({ handle: "m2/c" }),
      child: row("m2", "c", { state: "requires_action" }),
      want: { status: "needs_you", words: "needs you", machine: "Box m2", opens: { hostId: "m2", sessionId: "c" } },
    },
    {
      name: "a refused dispatch",
      payload: dispatch("limit reached"),
      want: { status: "failed", words: "failed", opens: null, lastMessage: null },
    },
    {
      name: "a dispatch still streaming, without a title, is titled by its agent",
      payload: dispatch("", { agent_id: "rev" }),
      running: true,
      want: { status: "starting", words: "starting…", title: "Reviewer", time: { fromMs: 1_000, toMs: null } },
    },
    {
      name: "an unlisted child that reported back is idle with its report, timed up to the report",
      payload: dispatch({ handle: "m9/c", status: { state: "running", last_message: "on it" } }),
      report: { text: "Tests written", stopped: true, stoppedAtMs: 7_000, reported: true },
      want: { status: "idle", lastMessage: "Tests written", time: { fromMs: 1_000, toMs: 7_000 } },
    },
    {
      name: "an unlisted child the parent wrote to since its report works again",
      payload: dispatch({ handle: "m9/c", status: { state: "idle" } }),
      report: { text: "Tests written", stopped: false, stoppedAtMs: null, reported: true },
      want: { status: "working", lastMessage: null, time: { fromMs: 1_000, toMs: null } },
    },
    {
      name: "a listed child's own state wins over the reports; its last activity over the report's time",
      payload: dispatch({ handle: "m1/c" }),
      child: row("m1", "c", { state: "idle", lastActivityMs: 9_000 }),
      report: { text: "Done", stopped: false, stoppedAtMs: null, reported: true },
      want: { status: "idle", lastMessage: "Done", time: { fromMs: 1_000, toMs: 9_000 } },
    },
  ])("$name", ({ payload, child, running, report, want }) =>
    expect(childCard({ ...base, payload, child, report, callRunning: running ?? false })).toMatchObject(want));
});

describe("where a chat's parent opens", () => {
  const machines = knownMachines(
    [{ id: "local", label: "local" }, { id: "p2p:bbb", label: "Box" }, { id: "p2p:ccc", label: "Box" }, { id: "p2p:ddd", label: "Laptop" }],
    "aaa",
  );
  const rows = [row("local", "here"), row("p2p:bbb", "remote-parent"), row("p2p:bbb", "twin"), row("p2p:ccc", "twin")];
  it.each<[string, Dispatcher, ParentTarget]>([
    ["a parent in this machine's list", { sessionId: "here" }, { hostId: "local", sessionId: "here" }],
    ["a parent listed on another machine opens there, whatever the record says", { sessionId: "remote-parent", machineName: "This machine" }, { hostId: "p2p:bbb", sessionId: "remote-parent" }],
    ["one id listed on two machines opens on the machine the record names", { sessionId: "twin", machine: "CCC" }, { hostId: "p2p:ccc", sessionId: "twin" }],
    ["an unlisted parent on a machine renamed since", { sessionId: "quiet", machine: "ddd", machineName: "Old laptop" }, { hostId: "p2p:ddd", sessionId: "quiet" }],
    ["an unlisted parent on this machine, by its id", { sessionId: "quiet", machine: "aaa", machineName: "Box" }, { hostId: "local", sessionId: "quiet" }],
    ["an unlisted parent named by a machine without chats", { sessionId: "quiet", machineName: "laptop" }, { hostId: "p2p:ddd", sessionId: "quiet" }],
    ["an unlisted parent on one of two machines of one name", { sessionId: "quiet", machineName: "Box" }, { refused: "a machine this app isn't paired with" }],
    ["an unlisted parent naming this machine", { sessionId: "older", machineName: " This machine " }, { hostId: "local", sessionId: "older" }],
    ["an unlisted parent naming no machine", { sessionId: "older" }, { hostId: "local", sessionId: "older" }],
    ["a machine id the app does not know, under this machine's name", { sessionId: "older", machine: "zzz", machineName: "This machine" }, { hostId: "local", sessionId: "older" }],
    ["a machine id the app does not know, under the name of a machine whose id it knows", { sessionId: "quiet", machine: "zzz", machineName: "laptop" }, { hostId: "p2p:ddd", sessionId: "quiet" }],
    ["a machine id the app does not know, without a name", { sessionId: "quiet", machine: "zzz" }, { hostId: "local", sessionId: "quiet" }],
    ["a parent on a machine the app does not reach", { sessionId: "far", machineName: "Tower" }, { refused: "a machine this app isn't paired with" }],
    ["a chat started outside the app", { sessionId: "ext-42" }, { refused: "Started by an assistant outside Palvenor" }],
  ])("%s", (_name, parent, want) => {
    expect(parentTarget(parent, rows, "local", machines)).toEqual(want);
  });

  it("one id listed on two machines, the record naming none, opens on this chat's own", () => {
    expect(parentTarget({ sessionId: "twin" }, rows, "p2p:ccc", machines)).toEqual({ hostId: "p2p:ccc", sessionId: "twin" });
    expect(parentTarget({ sessionId: "twin", machine: "zzz" }, rows, "p2p:ccc", machines)).toEqual({ hostId: "p2p:ccc", sessionId: "twin" });
    expect(parentTarget({ sessionId: "twin", machineName: "Laptop" }, rows, "p2p:ccc", machines)).toEqual({ hostId: "p2p:ccc", sessionId: "twin" });
  });

  it("a machine whose id is not known yet is matched by its name", () => {
    const unknownLocal = knownMachines([{ id: "local", label: "local" }, { id: "p2p:bbb", label: "Box" }], null);
    expect(parentTarget({ sessionId: "s", machine: "aaa", machineName: "This machine" }, [], "p2p:bbb", unknownLocal)).toEqual({ hostId: "local", sessionId: "s" });
    expect(parentTarget({ sessionId: "s", machine: "aaa", machineName: "Box" }, [], "p2p:bbb", unknownLocal)).toEqual({ hostId: "p2p:bbb", sessionId: "s" });
  });
});
