// Added and removed line counts of a unified diff.

interface LineCounts {
  added: number;
  removed: number;
}

const hunkHeader = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/;

export function diffLineCounts(diff: string): LineCounts {
  let added = 0;
  let removed = 0;
  let oldLeft = 0;
  let newLeft = 0;
  let freeForm = false;
  for (const line of diff.split("\n")) {
    if (oldLeft > 0 || newLeft > 0) {
      if (line.startsWith("+")) {
        added += 1;
        newLeft -= 1;
      } else if (line.startsWith("-")) {
        removed += 1;
        oldLeft -= 1;
      } else if (line === "" || line.startsWith(" ")) {
        oldLeft -= 1;
        newLeft -= 1;
      }
      continue;
    }
    const h = hunkHeader.exec(line);
    if (h) {
      oldLeft = h[2] === undefined ? 1 : Number(h[2]);
      newLeft = h[4] === undefined ? 1 : Number(h[4]);
      freeForm = false;
      continue;
    }
    if (line.startsWith("@@")) {
      freeForm = true;
      continue;
    }
    if (line.startsWith("diff ")) {
      freeForm = false;
      continue;
    }
    if (freeForm ? line.startsWith("+++ ") || line.startsWith("--- ") : line.startsWith("+++") || line.startsWith("---")) continue;
    if (line.startsWith("+")) added += 1;
    else if (line.startsWith("-")) removed += 1;
  }
  return { added, removed };
}

const cache = new WeakMap<object, LineCounts>();

/** Line counts of a `file_change` payload, remembered per payload object. */
export function payloadLineCounts(payload: object, diff: string): LineCounts {
  let c = cache.get(payload);
  if (!c) {
    c = diffLineCounts(diff);
    cache.set(payload, c);
  }
  return c;
}
