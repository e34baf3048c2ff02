import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";

const uiLibraries = ["react", "react-dom", "react-dom/*", "@tanstack/react-query", "sonner", "@radix-ui/*", "lucide-react"];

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
          // tools/diff/model).
          { regex: "^\\.\\./(?!model/|\\.\\./)|^\\.\\./\\.\\./(?![^/]+/model/[^/]+$|model/[^/]+$|\\.\\./[^/]+/(?:[^/]+/)?model/[^/]+$)", message: "A model module imports only model modules." },
        ],
      }],
    },
  },
  {
    files: ["testkit/**/*.ts", "browser/**/*.ts"],
    rules: { "@typescript-eslint/only-throw-error": "off" },
  },
);
