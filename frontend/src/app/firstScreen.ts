// What the page's first screen needs before it can draw. On a first run that is the set-up
// wizard, whose code loads on demand: the entry starts loading it before the first render, with
// all the modules it imports at once (vite.config.ts lists them for this chunk), rather than the
// render finding it once the entry has run and the chunk then finding its imports a level at a
// time. The screen draws the wizard as soon as its code is in (App.tsx), not through a Suspense
// boundary. A later start's first screen needs none of it, and loads none of it.
import { platform } from "../bridge/platform";
import { keys } from "../storage/keys";
import { readFlag } from "../storage/records";
import type * as SetupWizardModule from "../screens/setup/SetupWizard";

let wizard: Promise<typeof SetupWizardModule> | null = null;
let wizardLoaded: typeof SetupWizardModule | null = null;

/** Whether this start is a first run, whose first screen is the set-up wizard. */
export function isFirstRun(): boolean {
  const p = platform();
  return p.inShell && !p.phone && !readFlag(keys.onboarded);
}

/** The set-up wizard's module, loaded once. */
export function loadSetupWizard(): Promise<typeof SetupWizardModule> {
  wizard ??= import("../screens/setup/SetupWizard").then((m) => (wizardLoaded = m));
  return wizard;
}

/** The set-up wizard's module once it has loaded, else null: a screen rendered after that can
 * draw it at once. */
export function loadedSetupWizard(): typeof SetupWizardModule | null {
  return wizardLoaded;
}

/** The entry, before the first render: starts loading what the first screen needs, if it needs
 * anything loaded, and returns that load. A failed load is reported where the screen renders. */
export function preloadFirstScreen(): Promise<unknown> | null {
  if (!isFirstRun()) return null;
  const loading = loadSetupWizard();
  loading.catch(() => {});
  return loading;
}
