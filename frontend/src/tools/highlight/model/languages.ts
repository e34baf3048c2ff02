// Which grammar colours a code block or a file: fence info words and file names to grammar names.

export const grammars = [
  "bash", "c", "cpp", "csharp", "css", "diff", "dockerfile", "go", "graphql", "ini", "java", "javascript",
  "json", "kotlin", "lua", "makefile", "markdown", "nginx", "objectivec", "perl", "php", "plaintext", "powershell",
  "python", "r", "ruby", "rust", "scala", "scss", "shell", "sql", "swift", "typescript", "xml", "yaml", "cmake",
  "elixir", "haskell", "protobuf", "dart",
] as const;
export type Grammar = (typeof grammars)[number];

const aliases: Record<string, Grammar> = {
  sh: "bash", zsh: "bash", console: "shell", shellsession: "shell", "c++": "cpp", cc: "cpp", hpp: "cpp", h: "c", cs: "csharp",
  js: "javascript", jsx: "javascript", mjs: "javascript", cjs: "javascript", ts: "typescript", tsx: "typescript", mts: "typescript",
  py: "python", rb: "ruby", rs: "rust", yml: "yaml", html: "xml", htm: "xml", svg: "xml", vue: "xml", md: "markdown",
  toml: "ini", conf: "ini", kt: "kotlin", kts: "kotlin", ps1: "powershell", ps: "powershell", objc: "objectivec", m: "objectivec",
  patch: "diff", docker: "dockerfile", make: "makefile", mk: "makefile", text: "plaintext", txt: "plaintext", plain: "plaintext",
  ex: "elixir", exs: "elixir", hs: "haskell", proto: "protobuf", gql: "graphql", pl: "perl", golang: "go",
  jsonc: "json", json5: "json", cxx: "cpp", hh: "cpp", sass: "scss",
};

const known = new Set<string>(grammars);

function lookup(word: string): Grammar | null {
  const w = word.toLowerCase();
  if (known.has(w)) return w as Grammar;
  return (Object.hasOwn(aliases, w) ? aliases[w] : undefined) ?? null;
}

/** The grammar named by a fence's info text ("ts", "python title=x", "{.rust}"), or null. */
export function grammarForFence(info: string): Grammar | null {
  const first = info.trim().split(/[\s{},]+/).find((w) => w !== "") ?? "";
  return first === "" ? null : lookup(first.replace(/^\.|^language-/, ""));
}

const byName: Record<string, Grammar> = { dockerfile: "dockerfile", makefile: "makefile", "cmakelists.txt": "cmake", gnumakefile: "makefile" };

/** The grammar for a file path, by its name or extension, or null. */
export function grammarForPath(path: string): Grammar | null {
  const base = (path.split("/").pop() ?? "").toLowerCase();
  if (byName[base]) return byName[base] ?? null;
  const dot = base.lastIndexOf(".");
  if (dot <= 0) return null;
  const ext = base.slice(dot + 1);
  if (ext === "cmake") return "cmake";
  const g = lookup(ext);
  return g === "plaintext" || g === "markdown" ? null : g;
}
