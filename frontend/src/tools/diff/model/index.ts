// What the diff's pure models offer its users: the line selection, the file status words and
// the plural of a count.
export type { LineSelection } from "./selection";
export { fileStatusTitle } from "./status";
export { plural } from "./caps";
