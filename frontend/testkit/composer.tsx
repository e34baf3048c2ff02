// A composer on its own, for the model tests: a chat of this machine with a draft key.
import { render } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { createRef } from "react";
import { Composer } from "../src/chats/view/composer/Composer";
import type { ComposerHandle } from "../src/chats/view/composer/handle";

export function mountComposer(draftKey: string) {
  const handle = createRef<ComposerHandle>();
  const view = render(
    <QueryClientProvider client={new QueryClient()}>
      <Composer
        hostId="local" sessionId="s1" workspacePath="/work/demo" draftKey={draftKey} running={false} canSteer={false} sendOnEnter
        disabled={false} sending={false} stopping={false} agentName="Echo" approvalMode="auto" accessDetail={null} autoFocus={false}
        onSend={async () => true}
        onInterrupt={() => {}}
        handle={handle}
      />
    </QueryClientProvider>,
  );
  const box = view.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement;
  return { handle, view, box };
}
