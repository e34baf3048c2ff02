import { useRef } from "react";
import type { Json } from "../model/json";
import { initialCopies, nextCopies, shownCopy, type Copies } from "./model/newerCopy";

/** The newer of a chat setting's two copies (the live timeline's and the session record's), as
 * this chat's renders have seen them change. */
export function useNewerCopy(chat: string, live: Json | null | undefined, got: Json | null): Json | null {
  const seen = useRef<{ chat: string; copies: Copies } | null>(null);
  const prev = seen.current;
  const copies = prev && prev.chat === chat ? nextCopies(prev.copies, live, got) : initialCopies(live, got);
  seen.current = { chat, copies };
  return shownCopy(copies);
}
