import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";

const uiLibraries = ["react", "react-dom", "react-dom/*", "@tanstack/react-query", "sonner", "@radix-ui/*", "lucide-react"];

// The page's folders by layer, lowest first. A folder imports only folders of lower layers, never
// one of its own layer; what two folders of a layer share moves down. The entry files directly in
// src/ sit above every layer.
const layers = [
  ["bridge"], // the native side
  ["storage"], // what the page keeps in the browser
  ["gateway"], // the gateways' calls, replies and queries
  ["stores"], // the page's live state
  ["navigation", "shortcuts", "telemetry", "theme"],
  ["ui"], // shared components and the React bindings of the page-wide stores
  ["machines"], // the paired machines, their accounts, agents and updates
  ["integrations"], // GitHub, Linear and Slack
  ["tools"], // diff, highlighting, ports, preview, terminal, review
  ["chats"], // the chat engines and the chat view
  ["screens"], // the screens that compose the above: new chat, options, setup, worktrees, ...
  ["app"], // the window: layout, routing, shortcuts, start-up
];

// The feature folders, and the modules through which the other features reach each of them: its
// index, the index of its pure models, and the modules loaded on demand, which an index would pull
// into its importer's chunk. A feature file imports another feature through these only; what two
// features share otherwise moves down.
const features = ["machines", "integrations", "tools", "chats", "screens"];
const publicModules = {
  machines: ["index", "model", "AccountSection", "Engines", "MachinesPanel", "UpdateBanner", "machines.css"],
  integrations: ["index", "model"],
  tools: ["diff", "diff/model", "diff/DiffViewer", "highlight", "ports", "ports/ForwardEngine", "ports/PortsSection", "preview", "preview/preview.css", "terminal", "worktrees", "worktrees/worktrees.css"],
  chats: ["index", "model", "composer"],
  screens: [],
};
const escaped = (name) => name.replace(/[.]/g, "\\.");
const surfacePatterns = (folder, depth) =>
  features
    .filter((other) => other !== folder)
    .map((other) => ({
      regex: `^(\\.\\./){${depth + 1}}${other}/(?!(${publicModules[other].map(escaped).join("|")})(/index)?$)`,
      message: `${other}/ is imported through its public modules only: ${[other, ...publicModules[other].filter((m) => m !== "index").map((m) => `${other}/${m}`)].join(", ")}.`,
    }));

// Imports are relative, so a folder is named by as many "../" as the file is deep below src/: one
// block per depth keeps a sub-folder of the same name (screens/integrations) from matching.
const deepest = 5;
const layerRules = layers.flatMap((layer, level) =>
  layer.flatMap((folder) => {
    const barred = [...layers.slice(level + 1).flat(), ...layer.filter((f) => f !== folder)];
    return Array.from({ length: deepest }, (_, d) => ({
      files: [`src/${folder}/${"*/".repeat(d)}*.{ts,tsx}`],
      // Tests may reach up for a fixture, as the folder graph leaves them out.
      ignores: ["src/**/*.test.{ts,tsx}"],
      rules: {
        "@typescript-eslint/no-restricted-imports": ["error", {
          patterns: [{
            regex: `^(\\.\\./){${d + 1}}(${barred.join("|")})(/|$)`,
            message: `${folder}/ imports only folders below it: ${layers.slice(0, level).flat().join(", ") || "none"}.`,
          }, ...(features.includes(folder) ? surfacePatterns(folder, d) : [])],
        }],
      },
    }));
  }),
);

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "browser/.fixtures-dist/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    plugins: { "react-hooks": reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
      "react-hooks/refs": "off",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_", destructuredArrayIgnorePattern: "^_" }],
      "@typescript-eslint/consistent-type-imports": ["error", { fixStyle: "inline-type-imports" }],
    },
  },
  // Only the bridge talks to the native side.
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/bridge/**"],
    rules: {
      "no-restricted-imports": ["error", {
        paths: [{ name: "@palvenor/framework", message: "Only src/bridge/ talks to the native side." }],
      }],
    },
  },
  // Stores, storage, gateway, telemetry, navigation and shortcuts are below the components:
  // no UI libraries and no imports from the component folders.
  {
    files: ["src/{bridge,gateway,storage,stores,telemetry,navigation,shortcuts}/**/*.ts", "src/chats/*.ts"],
    ignores: ["src/**/*.test.ts", "src/**/use*.ts"],
    rules: {
      "no-restricted-imports": ["error", {
        paths: [{ name: "@palvenor/framework", message: "Only src/bridge/ talks to the native side." }],
        patterns: [
          { group: uiLibraries, message: "Model, store and bridge modules do not depend on the UI." },
          { group: ["**/app/*", "**/ui/*", "**/theme/*"], message: "Imports point down: components import stores, not the reverse." },
        ],
      }],
    },
  },
  {
    files: ["src/bridge/**/*.ts"],
    ignores: ["src/**/*.test.ts"],
    rules: {
      "no-restricted-imports": ["error", {
        patterns: [
          { group: uiLibraries, message: "The bridge does not depend on the UI." },
          { group: ["../*", "!../bridge/*"], message: "The bridge is the lowest layer." },
        ],
      }],
    },
  },
  // Pure model modules: no state libraries, no DOM-facing layers, only other model modules.
  {
    files: ["src/**/model/**/*.ts"],
    ignores: ["src/**/*.test.ts"],
    rules: {
      "no-restricted-imports": ["error", {
        paths: [{ name: "@palvenor/framework", message: "Model modules are pure." }],
        patterns: [
          { group: [...uiLibraries, "zustand", "zustand/*", "@tanstack/*"], message: "Model modules are pure." },
          // Up one level only into model/, up two only into another folder's model/ or the
          // enclosing feature's model/ (chats/view/model -> chats/model), up three only into a
          // model/ one or two folders down from the top (screens/worktrees/model -> gateway/model,
          // tools/diff/model). A model/ folder itself is its index.
          { regex: "^\\.\\./(?!model/|\\.\\./)|^\\.\\./\\.\\./(?![^/]+/model(?:/[^/]+)?$|model/[^/]+$|\\.\\./[^/]+/(?:[^/]+/)?model(?:/[^/]+)?$)", message: "A model module imports only model modules." },
        ],
      }],
    },
  },
  ...layerRules,
  // Gateway methods are called only by gateway/'s area modules: the rest of the page calls their
  // typed functions, so no raw call (nor the bridge's own) is imported outside gateway/.
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/gateway/**", "src/bridge/**"],
    rules: {
      "no-restricted-syntax": ["error",
        {
          selector: "ImportDeclaration[source.value=/(^|\\/)gateway\\/client$/] ImportSpecifier[imported.name='request']",
          message: "Gateway methods are called through gateway/'s area modules, not the raw request.",
        },
        {
          selector: "ImportDeclaration[source.value=/(^|\\/)bridge\\/commands$/] ImportSpecifier[imported.name='gwRequest']",
          message: "Gateway methods are called through gateway/'s area modules, not the bridge.",
        },
        {
          selector: "ImportDeclaration[source.value=/(^|\\/)gateway\\/client$/] ImportNamespaceSpecifier",
          message: "Gateway methods are called through gateway/'s area modules, not the raw request.",
        },
      ],
    },
  },
  {
    files: ["testkit/**/*.ts", "browser/**/*.ts"],
    rules: { "@typescript-eslint/only-throw-error": "off" },
  },
);
