import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../../testkit/fakeBridge";
import { refreshPlatform } from "../bridge/platform";
import { loadedSetupWizard, loadSetupWizard, preloadFirstScreen } from "./firstScreen";

// Counts the loads of the wizard's module: the module is loaded once per test file, so the case
// that loads it comes last.
const wizardLoads = vi.hoisted(() => ({ count: 0 }));
vi.mock("../screens/setup/SetupWizard", () => {
  wizardLoads.count += 1;
  return { SetupWizard: () => null };
});

beforeEach(() => {
  localStorage.clear();
});

describe("the first screen's code, before the first render", () => {
  it.each([
    { start: "a later start", shell: true, onboarded: true },
    { start: "a page outside the shell", shell: false, onboarded: false },
  ])("is not loaded on $start", ({ shell, onboarded }) => {
    if (shell) installFakeBridge();
    if (onboarded) localStorage.setItem("gw.onboarded", "true");
    refreshPlatform();
    expect(preloadFirstScreen()).toBeNull();
    expect(wizardLoads.count).toBe(0);
    expect(loadedSetupWizard()).toBeNull();
  });

  it("is the set-up wizard on a first run, loaded once and then at hand for the first render", async () => {
    installFakeBridge();
    refreshPlatform();
    const loading = preloadFirstScreen();
    expect(loading).not.toBeNull();
    expect(loadedSetupWizard()).toBeNull();
    await expect(loading).resolves.toHaveProperty("SetupWizard");
    expect(loadedSetupWizard()).toHaveProperty("SetupWizard");
    await expect(loadSetupWizard()).resolves.toBe(loadedSetupWizard());
    expect(wizardLoads.count).toBe(1);
  });
});
