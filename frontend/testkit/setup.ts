import "fake-indexeddb/auto";
import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";

afterEach(() => {
  cleanup();
  delete (window as unknown as { __PALVENOR_INTERNALS__?: unknown }).__PALVENOR_INTERNALS__;
  localStorage.clear();
  sessionStorage.clear();
});
