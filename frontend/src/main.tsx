// Page start-up: the page's stores and listeners, the first screen's code set loading, the stored
// queries, then the error handlers (in the shell), the application root, and the idle-time warm-up.
import "./theme/fonts.css";
import "./theme/variables.css";
import "./theme/behaviours.css";
import { createRoot } from "react-dom/client";
import { platform } from "./bridge/platform";
import { createQueryClient } from "./gateway/queries";
import { PersistedQueries } from "./storage/queryCache";
import { installErrorHandlers } from "./telemetry/errorReporter";
import { App } from "./app/App";
import { preloadFirstScreen } from "./app/firstScreen";
import { init } from "./init";
import { scheduleWarmUp } from "./warmup";

init();
preloadFirstScreen();
const queryClient = createQueryClient();
const persisted = new PersistedQueries();
persisted.restore(queryClient);
persisted.attach(queryClient);

if (platform().inShell) installErrorHandlers();

const rootEl = document.getElementById("root");
if (rootEl) createRoot(rootEl).render(<App queryClient={queryClient} />);

// Once idle: the Markdown renderer, then (on wide screens) every grammar for code blocks.
scheduleWarmUp(
  [() => import("./chats/view/markdown/Markdown").then((m) => m.loadMarkdownRenderer())],
  [() => import("./tools/highlight/highlight").then((m) => m.loadAllGrammars())],
);
