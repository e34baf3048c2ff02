import { describe, expect, it, vi } from "vitest";
import { githubIssuesQuery, issueListLimit, linearIssuesQuery } from "./issueQueries";

const issues = (provider: string, n: number) =>
  Array.from({ length: n }, (_, i) => ({ provider, key: provider === "github" ? `#${i + 1}` : `ENG-${i + 1}`, title: `Issue ${i + 1}` }));

vi.mock("../gateway/client", () => ({ request: vi.fn(() => Promise.resolve({ issues: issues("github", 500) })) }));
vi.mock("../bridge/commands", () => ({ linearIssues: vi.fn(() => Promise.resolve(issues("linear", 500))) }));

describe("issue lists", () => {
  it.each([
    ["GitHub", () => githubIssuesQuery("h", "/p", null).queryFn()],
    ["Linear", () => linearIssuesQuery("crash").queryFn()],
  ])("%s: a source answering with more issues than asked for is cut to the limit", async (_name, read) => {
    const list = await read();
    expect(list).toHaveLength(issueListLimit);
    expect(list[0]?.title).toBe("Issue 1");
  });
});
