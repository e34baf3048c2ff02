// A scripted browser preview for the roads whose native side has one: it answers the preview
// commands, captures a one-pixel image, and the test sends its `preview-url` and `preview-pick`
// events through the bridge.
import type { FakeBridge } from "../fakeBridge";

export interface PreviewScenario {
  /** `preview_open` refuses with this text. */
  openError?: string;
}

const pixel = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

export function installPreview(bridge: FakeBridge, s: PreviewScenario): void {
  bridge.handle("preview_open", () => {
    if (s.openError) throw s.openError;
    return null;
  });
  for (const cmd of ["preview_set_bounds", "preview_navigate", "preview_close", "preview_pick"]) bridge.handle(cmd, () => null);
  bridge.handle("preview_capture", () => ({ media_type: "image/png", base64: pixel, width: 1, height: 1 }));
}
