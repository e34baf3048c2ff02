// The chat the open benches show, in the window (bench/window_perf.mjs, through the stand-in
// gw) and in headless Chromium (frontend/browser/bench/chatOpen.bench.ts, through the fake
// bridge): the same texts in both, and the same in-page watch of the opening.

/** The `count` message texts of a chat, user and agent in turn: Markdown answers with a list
 * and, every third, a code block; the last one ends with `lastMarker(chat)`. */
export function chatTexts(chat, count) {
  return Array.from({ length: count }, (_, i) => {
    const text = i % 2 === 0
      ? `Question ${i} of chat ${chat}: why does step ${i} read the whole list?`
      : `### Step ${i}\n\nThe reader keeps **every** row of chat ${chat} in memory, so the list is paged in:\n\n- item ${i} first\n- then the rest\n` +
        (i % 3 === 0 ? `\n\`\`\`ts\nconst page${i} = await load(${i}, { size: 300 });\nfor (const row of page${i}) render(row);\n\`\`\`\n` : "");
    return i === count - 1 ? `${text}\n\n${lastMarker(chat)}` : text;
  });
}

export const lastMarker = (chat) => `end-of-chat-${chat}`;

/** In the page, with arguments (row title, marker, limit ms) and a callback last: clicks the
 * sidebar row titled so and resolves with the ms from the click until the chat's body shows the
 * marker (null past the limit). */
export const openWatch = `
  const [title, marker, limit] = arguments; const done = arguments[arguments.length - 1];
  const row = [...document.querySelectorAll(".cx-side-row")].find((r) => (r.getAttribute("aria-label") ?? r.textContent).includes(title));
  if (!row) return done({ error: "no sidebar row " + title });
  const target = row.querySelector("button, a") ?? row;
  let start = 0;
  // Looked for at every change of the page and every frame (a row can be revealed by a style).
  let ended = false;
  const look = () => { if (!ended && (document.querySelector(".cx-chat-body")?.innerText ?? "").includes(marker)) finish(performance.now() - start); };
  const frame = () => { look(); if (!ended) requestAnimationFrame(frame); };
  const mo = new MutationObserver(look);
  const cap = setTimeout(() => finish(null), limit);
  function finish(ms) { ended = true; mo.disconnect(); clearTimeout(cap); done(ms); }
  mo.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  requestAnimationFrame(frame);
  start = performance.now();
  target.click();`;

/** In the page, with arguments (px per frame, frames) and a callback last: scrolls the open
 * chat's transcript back (up) by that much a frame, as a fling does, and resolves with the
 * frame times' {frames, p50, p95} in ms (each moved in a task once its frame is drawn, so the
 * driver forces no layout of its own). The open is seen done once the last message shows, which
 * can be in the rows drawn ahead of the list while the list itself is still veiled at the top:
 * the scrolling starts once the list is placed at its end. A list never placed within
 * `placeLimitMs`, or a scroll of fewer than `minScrollFrames` frames, resolves with an error
 * rather than a figure. */
export const placeLimitMs = 5000;
export const minScrollFrames = 10;
export const scrollBackWatch = `
  const [step, frameCount] = arguments; const done = arguments[arguments.length - 1];
  const el = document.querySelector(".cx-chat-list");
  if (!el) return done({ error: "no transcript list" });
  const times = [];
  let last = 0, n = 0;
  const tick = (now) => {
    times.push(now - last);
    last = now;
    setTimeout(() => { el.scrollTop -= step; }, 0);
    n += 1;
    if (n < frameCount && el.scrollTop > 0) return void requestAnimationFrame(tick);
    const sorted = times.slice(1).sort((a, b) => a - b);
    if (sorted.length < ${minScrollFrames}) return done({ error: "only " + sorted.length + " frames scrolled (the list at " + Math.round(el.scrollTop) + " of " + Math.round(el.scrollHeight - el.clientHeight) + " px)" });
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    done({ frames: sorted.length, p50: at(0.5), p95: at(0.95) });
  };
  const placedBy = performance.now() + ${placeLimitMs};
  const placed = () => {
    if (!el.isConnected) return done({ error: "the transcript list went away" });
    if (!el.hasAttribute("data-veiled") && el.scrollTop > 0) return void requestAnimationFrame((now) => { last = now; requestAnimationFrame(tick); });
    if (performance.now() > placedBy) return done({ error: "the transcript list was not placed at its end within ${placeLimitMs} ms" });
    requestAnimationFrame(placed);
  };
  requestAnimationFrame(placed);`;
