// Unified diffs as the gateways send them often lack git's "diff --git" line. The diff parser
// then makes one up from the first line and drops the "---" / "+++" lines, so every file lost
// its path. Each file gets the header line its own "---" / "+++" pair names (that pair is
// written in git's form, with "a/" and "b/" and without dates); lines inside a
// hunk (a removed "-- x" reads "--- x") are counted off by the hunk's header and left alone.

const hunkHeader = /^@@ -\d+(?:,(\d+))? \+\d+(?:,(\d+))? @@/;

const side = (line: string, marker: string): string => {
  const rest = line.slice(marker.length).split("\t")[0] ?? "";
  if (rest === "/dev/null") return rest;
  return rest.startsWith("a/") || rest.startsWith("b/") ? rest.slice(2) : rest;
};

export function withGitHeaders(text: string): string {
  const lines = text.split("\n");
  const out: string[] = [];
  let gitHeader = false;
  let oldLeft = 0;
  let newLeft = 0;
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i] ?? "";
    if (oldLeft > 0 || newLeft > 0) {
      if (line.startsWith("-")) oldLeft -= 1;
      else if (line.startsWith("+")) newLeft -= 1;
      else if (!line.startsWith("\\")) {
        oldLeft -= 1;
        newLeft -= 1;
      }
      out.push(line);
      continue;
    }
    const h = hunkHeader.exec(line);
    if (h) {
      gitHeader = false;
      oldLeft = h[1] === undefined ? 1 : Number(h[1]);
      newLeft = h[2] === undefined ? 1 : Number(h[2]);
    } else if (line.startsWith("diff --git ")) {
      gitHeader = true;
    } else if (!gitHeader && line.startsWith("--- ") && lines[i + 1]?.startsWith("+++ ")) {
      // The parser reads paths after "a/" and "b/" and up to the line's end.
      const oldPath = side(line, "--- ");
      const newPath = side(lines[i + 1] ?? "", "+++ ");
      const dev = (p: string, prefix: string) => (p === "/dev/null" ? p : `${prefix}${p}`);
      out.push(`diff --git a/${oldPath === "/dev/null" ? newPath : oldPath} b/${newPath === "/dev/null" ? oldPath : newPath}`);
      out.push(`--- ${dev(oldPath, "a/")}`, `+++ ${dev(newPath, "b/")}`);
      i += 1;
      continue;
    }
    out.push(line);
  }
  return out.join("\n");
}
