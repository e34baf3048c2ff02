// Platform tests that choose between code paths. The desktop road comes from the framework's
// internals object (the native side says which road it implements), not from the user agent.
import { desktopRoad } from "@palvenor/framework";

interface PlatformInputs {
  inShell: boolean;
  road: string | undefined;
  userAgent: string;
  maxTouchPoints: number;
  narrow: boolean;
  noHover: boolean;
}

export interface Platform {
  inShell: boolean;
  phone: boolean;
  android: boolean;
  mac: boolean;
  windowsShell: boolean;
  otherDesktopShell: boolean;
  narrow: boolean;
  noHover: boolean;
}

export const narrowQuery = "(max-width: 639.98px)";
const noHoverQuery = "(hover: none)";

export function detectPlatform(p: PlatformInputs): Platform {
  const ua = p.userAgent;
  const phone = /iphone|ipad|ipod|android/i.test(ua) || (ua.includes("Macintosh") && p.maxTouchPoints > 1);
  const windowsShell = p.inShell && (p.road === "windows" || (p.road === undefined && ua.includes("Windows")));
  return {
    inShell: p.inShell,
    phone,
    android: ua.includes("Android"),
    mac: ua.includes("Mac") && !phone,
    windowsShell,
    otherDesktopShell: p.inShell && !phone && !windowsShell,
    narrow: p.narrow,
    noHover: p.noHover,
  };
}

function matches(query: string): boolean {
  return typeof window !== "undefined" && typeof window.matchMedia === "function" && window.matchMedia(query).matches;
}

function readInputs(): PlatformInputs {
  const inShell = typeof window !== "undefined" && window.__PALVENOR_INTERNALS__ !== undefined;
  return {
    inShell,
    road: inShell ? (desktopRoad() ?? undefined) : undefined,
    userAgent: typeof navigator === "undefined" ? "" : navigator.userAgent,
    maxTouchPoints: typeof navigator === "undefined" ? 0 : navigator.maxTouchPoints || 0,
    narrow: matches(narrowQuery),
    noHover: matches(noHoverQuery),
  };
}

let cached: Platform | undefined;

/** The platform of this page, computed on first use and kept for the page load. */
export function platform(): Platform {
  cached ??= detectPlatform(readInputs());
  return cached;
}

/** Computes the tests again (tests install a different shell between cases). */
export function refreshPlatform(): Platform {
  cached = undefined;
  return platform();
}

/** The narrow-screen test as it is now (layouts follow resizes; the code paths do not). */
export function isNarrowNow(): boolean {
  return matches(narrowQuery);
}
