import { describe, expect, it } from "vitest";
import { otherHostThanShown, webAddress } from "./urls";

describe("a link's real host beside text that reads as another address", () => {
  it("names the host only when the text reads as an address on another one", () => {
    const cases: [string, string, string | null][] = [
      ["https://github.com/acme/web", "https://evil.example/x", "evil.example"],
      ["github.com/acme/web", "https://evil.example/x", "evil.example"],
      ["www.github.com", "https://github.com.evil.example/", "github.com.evil.example"],
      ["https://gіthub.com", "https://github.com/", "github.com"], // a Cyrillic і in the text
      ["https://github.com/acme", "https://github.com/other", null],
      ["www.github.com", "https://github.com/", null],
      ["GitHub.com", "https://github.com/", null],
      ["the docs", "https://evil.example/", null],
      ["see github.com for more", "https://evil.example/", null],
      ["v1.2", "https://evil.example/", null],
      ["", "https://evil.example/", null],
      ["mailto:a@github.com", "https://evil.example/", null],
    ];
    for (const [text, url, host] of cases) expect(otherHostThanShown(text, url), `${text} → ${url}`).toBe(host);
  });
});

describe("web addresses kept in links", () => {
  it("keeps http(s) addresses, not one holding a control character", () => {
    expect(webAddress(" https://example.com/a ")).toBe("https://example.com/a");
    expect(webAddress("http://x\nfile:///etc/passwd")).toBeNull();
    expect(webAddress("https://exa\tmple.com/")).toBeNull();
    expect(webAddress("https://example.com/\u0085")).toBeNull();
    expect(webAddress("ftp://example.com/")).toBeNull();
  });
});
