// The "#" picker's ask for a Linear key (Linear not connected, or its key refused): the key
// field (Enter connects, Escape closes the picker); without an error, a link to Linear's API key
// settings.
import { openExternal } from "../../../bridge/links";
import { LinearKeyForm } from "../../../integrations";
import { integrationErrorMessage, linearKeysPage } from "../../../integrations/model";
import { LinkButton } from "../../../ui/buttons";

const failText = (err: unknown) => integrationErrorMessage(err) ?? "Linear didn’t answer. Try again.";

export function LinearKeyPrompt({ onEscape }: { onEscape: () => void }) {
  return (
    <div className="cx-picker-linear">
      <div>Paste a personal API key to see your Linear issues. It stays on this device.</div>
      <LinearKeyForm
        failText={failText}
        onEscape={onEscape}
        inputClass="cx-model-search"
        below={<LinkButton onClick={() => void openExternal(linearKeysPage)}>Create a key in Linear</LinkButton>}
      />
    </div>
  );
}
