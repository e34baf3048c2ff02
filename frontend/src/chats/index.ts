// What the screens import from the chat engines: the fleet's rows, starting a chat, the machines
// a chat can run on, and the notices of chats that want the user (the Options screen's switch
// and test).
export { useFleet, startChat } from "./useFleet";
export { connectMachine, isUsable, useMachines, type Machine } from "./machines";
export { enableNotifications, sendTestNotification } from "./attentionRuntime";
