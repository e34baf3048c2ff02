// The Markdown parsing worker: turns texts into trees off the page's main thread, one reply per
// request, in the order asked.
import { readRequest, type ParseReply } from "../model/parseQueue";
import { markdownTree } from "./markdownTree";

const scope = globalThis as unknown as { postMessage(reply: ParseReply): void; onmessage: ((e: MessageEvent) => void) | null };

scope.onmessage = (e) => {
  const request = readRequest(e.data);
  if (!request) return;
  try {
    scope.postMessage({ id: request.id, tree: markdownTree(request.text) });
  } catch (err) {
    scope.postMessage({ id: request.id, error: err instanceof Error ? err.message : String(err) });
  }
};
