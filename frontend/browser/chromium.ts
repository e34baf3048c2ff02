// How the browser tests start headless Chromium (shared by the per-run browsers and the files
// that start their own).
import type { LaunchOptions } from "playwright-core";

/** `uncappedFrames` draws frames as fast as their work allows (for frame-time benchmarks). */
export function chromiumOptions(o: { uncappedFrames?: boolean } = {}): LaunchOptions {
  return {
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      ...(o.uncappedFrames ? ["--disable-frame-rate-limit", "--disable-gpu-vsync"] : []),
    ],
  };
}
