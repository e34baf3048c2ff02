// A wait for the page to catch up (a chunk that loads, an engine that starts) ends when what it
// waits for happens; on a loaded two-core machine that can take many seconds, so it may take
// nearly the whole test's time (the test timeout in vite.config.ts) instead of the libraries'
// one second. A wait that names its own limit keeps it.
export const waitLimitMs = 45_000;
