import { expect, it } from "vitest";
import { boundsKey, pickedText, previewAddress } from "./preview";

it.each([
  ["  localhost:5173 ", "http://localhost:5173"],
  ["127.0.0.1:3000/app", "http://127.0.0.1:3000/app"],
  ["https://example.test/x", "https://example.test/x"],
  ["file:///tmp/a.html", "file:///tmp/a.html"],
])("the address %j opens as %s", (typed, opened) => expect(previewAddress(typed)).toBe(opened));

it("a picked element reads as its selector, with its text when it has one", () => {
  expect(pickedText("#login > button", "Sign in")).toBe('Element `#login > button` ("Sign in"): ');
  expect(pickedText("div.card", "  ")).toBe("Element `div.card`: ");
  expect(pickedText("img", null)).toBe("Element `img`: ");
});

it("bounds compare by their four numbers", () => {
  expect(boundsKey({ x: 1, y: 2, width: 300, height: 200.5 })).toBe("1,2,300,200.5");
});
