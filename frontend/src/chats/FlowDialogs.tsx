// The archive prompt of the chat flows, wherever the archive was asked for: the first queued
// prompt shows until it is confirmed or cancelled (the chat being archived is no longer open).
import { archivePromptTexts } from "./model/flows";
import { useArchivePrompt, useChatFlows } from "./useChatActions";
import { Confirm } from "../ui/Confirm";

export function FlowDialogs() {
  const flows = useChatFlows();
  const prompt = useArchivePrompt();
  if (!prompt) return null;
  return (
    <Confirm
      key={prompt.id}
      {...archivePromptTexts(prompt)}
      action="Archive anyway"
      onConfirm={() => flows.confirmArchive()}
      onCancel={() => flows.cancelArchive()}
    />
  );
}
