// The composer as the new chat screen uses it: the component, its drafts, and when it takes the
// focus. Apart from the chats' index, so that the screens which have no composer do not load it.
export { Composer, type ComposerContents } from "./view/composer/Composer";
export type { ComposerHandle } from "./view/composer/handle";
export type { ModelControl } from "./view/composer/ModelMenu";
export { draftAttachments, draftOf, newAttachment, replaceDraft, setDraft, setDraftAttachments } from "./view/composer/drafts";
export { composerTakesFocus, focusStillFree } from "./view/model/autofocus";
