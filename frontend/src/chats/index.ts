// What the screens import from the chat engines: the fleet's rows, starting a chat, and the
// notices of chats that want the user (the Options screen's switch and test).
export { useFleet, startChat } from "./useFleet";
export { enableNotifications, sendTestNotification } from "./attentionRuntime";
