// The files that run in a document (vite.config.ts): an IndexedDB, the testing library's waits
// with the long limit, and a clean document and storage after each test. The pure model files
// run without them (importing React's testing library and the fake IndexedDB cost each file
// about a second).
import "fake-indexeddb/auto";
import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { configure } from "@testing-library/dom";
import { waitLimitMs } from "./waitLimit";

configure({ asyncUtilTimeout: waitLimitMs });

afterEach(() => {
  cleanup();
  delete (window as unknown as { __PALVENOR_INTERNALS__?: unknown }).__PALVENOR_INTERNALS__;
  localStorage.clear();
  sessionStorage.clear();
});
