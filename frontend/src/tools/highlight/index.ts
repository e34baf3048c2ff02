// Code highlighting: the coloured code block, the grammars and loading them.
export { HighlightedCode, colouredAhead } from "./HighlightedCode";
export { highlightTree, isGrammarLoaded, loadGrammar } from "./highlight";
export { grammarForFence, grammars, type Grammar } from "./model/languages";
