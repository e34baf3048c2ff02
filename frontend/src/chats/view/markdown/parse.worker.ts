// The Markdown parsing worker: turns texts into trees off the page's main thread, with the
// colourings of their code blocks, one reply per request, in the order asked.
import { readRequest, type ParseReply } from "../model/parseQueue";
import { colourCode } from "./codeColours";
import { markdownTree } from "./markdownTree";

const scope = globalThis as unknown as { postMessage(reply: ParseReply): void; onmessage: ((e: MessageEvent) => void) | null };

async function answer(data: unknown): Promise<void> {
  const request = readRequest(data);
  if (!request) return;
  try {
    const tree = markdownTree(request.text);
    scope.postMessage({ id: request.id, tree, coloured: await colourCode(tree) });
  } catch (err) {
    scope.postMessage({ id: request.id, error: err instanceof Error ? err.message : String(err) });
  }
}

// Requests are answered one after another: a grammar being loaded holds the later ones back.
let last = Promise.resolve();
scope.onmessage = (e) => {
  last = last.then(() => answer(e.data));
};
