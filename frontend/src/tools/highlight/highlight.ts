// Syntax colouring with grammars loaded on demand: the core is small; each grammar is its own
// chunk, fetched the first time a block of that language is shown.
import { createLowlight } from "lowlight";
import type { LanguageFn } from "highlight.js";
import type { Root } from "hast";
import type { Grammar } from "./model/languages";

const lowlight = createLowlight();

type Loader = () => Promise<{ default: LanguageFn }>;
const loaders: Record<Grammar, Loader> = {
  bash: () => import("highlight.js/lib/languages/bash"),
  c: () => import("highlight.js/lib/languages/c"),
  cpp: () => import("highlight.js/lib/languages/cpp"),
  csharp: () => import("highlight.js/lib/languages/csharp"),
  css: () => import("highlight.js/lib/languages/css"),
  diff: () => import("highlight.js/lib/languages/diff"),
  dockerfile: () => import("highlight.js/lib/languages/dockerfile"),
  go: () => import("highlight.js/lib/languages/go"),
  graphql: () => import("highlight.js/lib/languages/graphql"),
  ini: () => import("highlight.js/lib/languages/ini"),
  java: () => import("highlight.js/lib/languages/java"),
  javascript: () => import("highlight.js/lib/languages/javascript"),
  json: () => import("highlight.js/lib/languages/json"),
  kotlin: () => import("highlight.js/lib/languages/kotlin"),
  lua: () => import("highlight.js/lib/languages/lua"),
  makefile: () => import("highlight.js/lib/languages/makefile"),
  markdown: () => import("highlight.js/lib/languages/markdown"),
  nginx: () => import("highlight.js/lib/languages/nginx"),
  objectivec: () => import("highlight.js/lib/languages/objectivec"),
  perl: () => import("highlight.js/lib/languages/perl"),
  php: () => import("highlight.js/lib/languages/php"),
  plaintext: () => import("highlight.js/lib/languages/plaintext"),
  powershell: () => import("highlight.js/lib/languages/powershell"),
  python: () => import("highlight.js/lib/languages/python"),
  r: () => import("highlight.js/lib/languages/r"),
  ruby: () => import("highlight.js/lib/languages/ruby"),
  rust: () => import("highlight.js/lib/languages/rust"),
  scala: () => import("highlight.js/lib/languages/scala"),
  scss: () => import("highlight.js/lib/languages/scss"),
  shell: () => import("highlight.js/lib/languages/shell"),
  sql: () => import("highlight.js/lib/languages/sql"),
  swift: () => import("highlight.js/lib/languages/swift"),
  typescript: () => import("highlight.js/lib/languages/typescript"),
  xml: () => import("highlight.js/lib/languages/xml"),
  yaml: () => import("highlight.js/lib/languages/yaml"),
  cmake: () => import("highlight.js/lib/languages/cmake"),
  elixir: () => import("highlight.js/lib/languages/elixir"),
  haskell: () => import("highlight.js/lib/languages/haskell"),
  protobuf: () => import("highlight.js/lib/languages/protobuf"),
  dart: () => import("highlight.js/lib/languages/dart"),
};

const loading = new Map<Grammar, Promise<void>>();

export const isGrammarLoaded = (g: Grammar) => lowlight.registered(g);

/** Loads a grammar once; a failed load may be tried again later. */
export function loadGrammar(g: Grammar): Promise<void> {
  if (lowlight.registered(g)) return Promise.resolve();
  let p = loading.get(g);
  if (!p) {
    p = loaders[g]().then(
      (m) => {
        lowlight.register(g, m.default);
      },
      (err: unknown) => {
        loading.delete(g);
        console.warn("grammar failed to load", g, err);
      },
    );
    loading.set(g, p);
  }
  return p;
}

/** Loads every grammar (the page's idle warm-up); a failure is logged by loadGrammar and left. */
export function loadAllGrammars(): Promise<void> {
  return Promise.all((Object.keys(loaders) as Grammar[]).map(loadGrammar)).then(() => undefined);
}

/** The coloured tree of a text; null while its grammar is not loaded. */
export function highlightTree(g: Grammar, text: string): Root | null {
  if (!lowlight.registered(g)) return null;
  try {
    return lowlight.highlight(g, text);
  } catch {
    return null;
  }
}
