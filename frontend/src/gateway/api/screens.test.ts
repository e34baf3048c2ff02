import { describe, expect, it } from "vitest";
import { accountsList, collabIdentity, mcpList } from "./screens";

describe("screen records read at the edge", () => {
  it("an MCP list keeps what a server runs but none of its environment or header values", () => {
    const read = mcpList({
      agents: [{ id: "codex", present: true }],
      servers: [
        { name: "gh", server: { transport: "stdio", command: "npx", args: ["srv"], env: { GITHUB_TOKEN: "ghp_secret" }, url: null, headers: {} }, links: [] },
        { name: "api", server: { transport: "http", command: null, args: [], env: {}, url: "https://x/mcp", headers: { Authorization: "Bearer secret" } }, links: [] },
      ],
      unsupported: [],
    });
    expect(JSON.stringify(read)).not.toContain("secret");
    expect(read.servers.map((s) => s.server)).toEqual([
      { transport: "stdio", command: "npx", args: ["srv"], url: null },
      { transport: "http", command: null, args: [], url: "https://x/mcp" },
    ]);
  });

  it("an account list echoing a secret keeps only the listed fields", () =>
    expect(JSON.stringify(accountsList({ accounts: [{ id: "a", kind: "named", name: "n", method: "k", secret: "sk-1" }], secret: "sk-1" }))).not.toContain("sk-1"));

  it("a machine's identity is its local collaboration entry", () => {
    expect(collabIdentity([{ local: false, machine: "b", machine_name: "B" }, { local: true, machine: "a", machine_name: "A" }])).toEqual({ machine: "a", machine_name: "A" });
    expect(collabIdentity([{ local: false, machine: "b" }])).toBeNull();
    expect(collabIdentity("nonsense")).toBeNull();
  });
});
