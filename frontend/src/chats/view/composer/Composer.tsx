// The message box under a chat: a draft per chat with its reference tokens and undo history,
// Enter to send (or Ctrl+Enter when Enter inserts a line), the "/" command list and the "@"
// picker of chats and workspace files, image attachments (chosen or pasted), pasted Slack and
// issue links turned into references, the approval mode and model menus, and the stop button
// while the agent's turn runs.
import { useCallback, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState, type ClipboardEvent, type FocusEvent, type KeyboardEvent, type Ref } from "react";
import { useQueries, useQuery } from "@tanstack/react-query";
import { collabApi, collabQueries } from "../../../gateway/api/collab";
import { fileApi } from "../../../gateway/api/files";
import { makeRequestId } from "../../../gateway/client";
import { agentsList } from "../../../gateway/api/screens";
import { families } from "../../../gateway/queries";
import { errorText } from "../../../gateway/model/errors";
import { IconArrowUp, IconCheck, IconLoader, IconPlus, IconStop, IconWarning } from "../../../theme/icons";
import { IconButton, LinkButton, TextButton } from "../../../ui/buttons";
import { isObj } from "../../model/json";
import {
  DraftHistory, draftParts, findQuery, insertMention, insertMentionAt, shiftMentions, type ComposerMention, type MentionReference,
} from "../../model/mentions";
import { useFleet } from "../../useFleet";
import { applyCommand, matchCommands, refuseSend, slashQuery, startsWithCommand, tokenAtCaret, type SlashCommand } from "../model/composer";
import {
  attemptId, collabChats, destinationRefusal, mentionGroups, type AgentChoice, type Destination, type PickerOption,
} from "../model/mentionPicker";
import { DestinationChip } from "./DestinationChip";
import { GrowingTextarea } from "./GrowingTextarea";
import { issueReference, type ComposerHandle } from "./handle";
import { useIssuePicker } from "./useIssuePicker";
import { issueHeader, issueListTexts, issuePickerPlace, issueRowNote } from "./issuePicker";
import { issueText } from "../../../integrations/model";
import { fetchIssue } from "../../../integrations";
import { requestMachineTerminal } from "../../../navigation/store";
import { sendTexts } from "../model/rows";
import { composerTakesFocus, focusStillFree } from "../model/autofocus";
import { platform } from "../../../bridge/platform";
import {
  caretOf, draftAttachments, draftOf, newAttachment, rememberCaret, setDraft, setDraftAttachments, watchDraft, type Attachment,
} from "./drafts";
import { ModelMenu, type ModelControl } from "./ModelMenu";
import { moveActive, Picker, type PickerGroup } from "./Picker";
import { useDismiss } from "./useDismiss";
import { useMenuKeys } from "../../../ui/useMenuKeys";
import { usePastedLinks } from "./usePastedLinks";
import { SlackLinkCard } from "./SlackLinkCard";
import { TokenOverlay } from "./TokenOverlay";
import { LinearKeyPrompt } from "./LinearKeyPrompt";
import { VoiceControl } from "../voice/VoiceControl";
import { useNarrow } from "../../../ui/menu";
import { linkRange } from "../../model/pastedLinks";
import { admitImages, base64Bytes } from "../model/attachments";
import { fileHits, fileMatch, type FileHit } from "../model/fileSearch";
import { isRasterImage } from "../model/urls";
import { isComposing } from "../../../shortcuts/model/table";
import "./composer.css";

const imageBytes = (list: readonly Attachment[]) => list.reduce((n, a) => n + base64Bytes(a.base64), 0);

export type { Attachment };

/** What the composer holds: its text, the text's tokens and the attached images. */
export interface ComposerContents {
  text: string;
  mentions: ComposerMention[];
  attachments: Attachment[];
}

interface ComposerProps {
  hostId: string;
  sessionId: string;
  workspacePath: string;
  /** The draft's key in the draft store; without one the composer keeps its draft itself. */
  draftKey?: string;
  running: boolean;
  canSteer: boolean;
  sendOnEnter: boolean;
  /** The input is locked. */
  disabled: boolean;
  /** A send made elsewhere is on its way. */
  sending?: boolean;
  /** Sending is not possible now (typing still is). */
  sendBlocked?: boolean;
  stopping: boolean;
  agentName: string | null;
  placeholder?: string;
  /** A labelled send button instead of the arrow icon. */
  sendLabel?: string;
  /** The box's least height in rows; it grows up to max(7, minRows). */
  minRows?: number;
  /** A rule between the text and the control row. */
  dividedControls?: boolean;
  approvalMode: "ask" | "auto";
  onSetApprovalMode?: (mode: "ask" | "auto") => void;
  accessDetail: string | null;
  autoFocus?: boolean;
  commands?: readonly SlashCommand[];
  commandsBetweenTurns?: boolean;
  modelControl?: ModelControl | null;
  /** Called with the parts, the tokens and the destination (a message to another chat) when set. */
  onSend: (parts: unknown[], mentions: ComposerMention[], destination: Destination | null) => Promise<boolean>;
  /** After an accepted send, with what the composer holds then (typed meanwhile, images read). */
  onAccepted?: (held: ComposerContents) => void;
  onInterrupt?: () => void;
  /** Receives the composer's outside handle (attach an issue, insert a text, set a destination). */
  handle?: Ref<ComposerHandle> | undefined;
  /** Gets the tokens whenever they change. */
  onMentionsChange?: (mentions: ComposerMention[]) => void;
}

function ApprovalModeMenu({ mode, onSet, detail }: { mode: "ask" | "auto"; onSet?: (m: "ask" | "auto") => void; detail: string | null }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement | null>(null);
  const menu = useRef<HTMLDivElement | null>(null);
  const opener = useRef<HTMLButtonElement | null>(null);
  const close = useCallback(() => setOpen(false), []);
  useDismiss(open, root, close);
  useMenuKeys({ open, menu, opener, close });
  const item = (m: "ask" | "auto", label: string, hint: string) => (
    <button
      type="button"
      role="menuitemradio"
      aria-checked={mode === m}
      className="cx-menu-item"
      disabled={!onSet}
      onClick={() => {
        setOpen(false);
        if (m !== mode) onSet?.(m);
      }}
    >
      <span className="cx-menu-check">{mode === m ? <IconCheck size={14} /> : m === "auto" ? <IconWarning size={14} /> : null}</span>
      <span className="cx-menu-text">
        <span>{label}</span>
        <span className="cx-menu-hint">{hint}</span>
      </span>
    </button>
  );
  return (
    <div className="cx-composer-mode-wrap" ref={root}>
      <button ref={opener} type="button" className="cx-composer-mode" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        {mode === "auto" ? "Full access" : "Ask for approval"}
      </button>
      {open ? (
        <div ref={menu} className="cx-menu cx-composer-menu" role="menu" aria-label="Approval mode">
          <div className="cx-menu-label">How should agent actions be approved?</div>
          {item("ask", "Ask for approval", "Ask before actions your agent doesn’t already allow")}
          {item("auto", "Full access", "Approve every action without asking")}
          {detail ? <div className="cx-menu-hint cx-menu-detail">{detail}</div> : null}
        </div>
      ) : null}
    </div>
  );
}

function readImage(file: File): Promise<Attachment> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onerror = () => reject(r.error ?? new Error("unreadable"));
    r.onload = () => {
      const url = String(r.result);
      const comma = url.indexOf(",");
      resolve(newAttachment(file.type.toLowerCase() || "image/png", comma >= 0 ? url.slice(comma + 1) : "", file.name || "image"));
    };
    r.readAsDataURL(file);
  });
}

interface Draft {
  text: string;
  mentions: ComposerMention[];
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

function IssueHeader(o: { repo: string | null; githubReady: boolean; linear: boolean; machine: string }) {
  const h = issueHeader(o);
  return (
    <>
      <span>{h.title}</span>
      {h.where ? <span className="cx-picker-where">{h.where}</span> : null}
    </>
  );
}

/** The answers' data alone (a stable function, so the combined list changes only with them). */
const answersData = <T,>(rs: ReadonlyArray<{ data: T | undefined }>): Array<T | undefined> => rs.map((r) => r.data);

/** The name of the destination's agent, from the agents known to the picker, else its id. */
function agentNameOf(d: Destination, agents: readonly AgentChoice[]): string {
  return agents.find((a) => a.id === d.agent_id)?.name || d.agent_id || "Agent";
}

const noDraft: Draft = { text: "", mentions: [] };

// The machine part of this chat's collaboration handle. Made here, not inline in the component:
// the query outlives a closed chat by its cache time, and an inline function would hold the
// component's whole scope (its props, and through them the chat's timeline) for that long.
const whoamiQuery = (host: string, session: string) => ({
  ...collabQueries.whoami(host, session),
  select: (v: unknown) => (isObj(v) && typeof v.handle === "string" && v.handle.includes("/") ? v.handle.slice(0, v.handle.indexOf("/")) : null),
});

export function Composer(p: ComposerProps) {
  const key = p.draftKey ?? "";
  const [draft, setDraftState] = useState<Draft>(() => (key ? draftOf(key) : noDraft));
  // The draft as of the latest change (a send's answer or a fetched reference lands after it).
  const latest = useRef(draft);
  const [caret, setCaret] = useState(() => caretOf(key, draft.text.length).end);
  const [focused, setFocused] = useState(false);
  // Text selected, or an input method composing: no picker opens then.
  const [selecting, setSelecting] = useState(false);
  const [composing, setComposing] = useState(false);
  const [attachments, setAttachmentsState] = useState<Attachment[]>(() => (key ? [...draftAttachments(key)] : []));
  // The list as of the latest change (not the latest render) and the bytes of reads still
  // running: two pastes in a row both count against the size cap.
  const attachmentsNow = useRef<Attachment[]>(attachments);
  const readingBytes = useRef(0);
  const reads = useRef(new Set<Promise<unknown>>());
  // Set at once, so a second Enter before the next render cannot send twice.
  const inFlight = useRef(false);
  const [sendingNow, setSendingNow] = useState(false);
  // The images of a send that has not settled: a refused send puts them back into the draft.
  const sendingBytes = useRef(0);
  const setAttachments = (f: (a: Attachment[]) => Attachment[]) => {
    attachmentsNow.current = f(attachmentsNow.current);
    setAttachmentsState(attachmentsNow.current);
    if (key) setDraftAttachments(key, attachmentsNow.current);
  };
  const [destination, setDestination] = useState<Destination | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [active, setActive] = useState<{ key: string | null; query: string }>({ key: null, query: "" });
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [files, setFiles] = useState<{ query: string; hits: FileHit[]; truncated: boolean; error: string | null; loading: boolean }>({
    query: "", hits: [], truncated: false, error: null, loading: false,
  });
  const history = useRef<DraftHistory | null>(null);
  history.current ??= new DraftHistory({ text: draft.text, mentions: draft.mentions });
  const box = useRef<HTMLTextAreaElement | null>(null);
  const chooser = useRef<HTMLInputElement | null>(null);
  const fleetRows = useFleet((m) => m.sidebarRows);
  const commands = useMemo(() => p.commands ?? [], [p.commands]);
  const steering = p.running && p.canSteer;
  const texts = sendTexts({
    destination: destination ? destination.title.trim() || "Untitled chat" : null,
    running: p.running, canSteer: p.canSteer, agentName: p.agentName, placeholder: p.placeholder ?? null,
    commandBetweenTurns: p.commandsBetweenTurns === true && startsWithCommand(draft.text, commands),
  });
  const canSend = !p.disabled && !p.sendBlocked && !p.sending && !sendingNow && (draft.text.trim() !== "" || attachments.length > 0);

  // Whether to take the focus is decided as the chat opens; a box still disabled then (its
  // machine connecting) takes it once enabled, unless the focus went somewhere else meanwhile.
  const focusOnOpen = useRef<{ from: Element | null } | null>(null);
  useEffect(() => {
    const b = box.current;
    if (!b) return;
    const c = caretOf(key, b.value.length);
    b.setSelectionRange(c.start, c.end);
    const from = document.activeElement;
    focusOnOpen.current = p.autoFocus === true && composerTakesFocus(from, platform().noHover) ? { from } : null;
    return () => {
      if (key) rememberCaret(key, b.selectionStart, b.selectionEnd);
    };
  }, [p.autoFocus, key]);
  useEffect(() => {
    const b = box.current;
    const want = focusOnOpen.current;
    if (!b || !want || p.disabled) return;
    focusOnOpen.current = null;
    if (focusStillFree(want.from)) b.focus();
  }, [p.disabled, key]);

  // The caret of a change made from code, put in place as its text is committed: setting the
  // text moves the browser's caret to the end. A change typed into the box has its caret there
  // already and is left alone, and nothing is placed later (a frame on), which would collapse a
  // selection the user made meanwhile.
  const placeCaret = useRef<number | null>(null);
  useLayoutEffect(() => {
    const at = placeCaret.current;
    placeCaret.current = null;
    const b = box.current;
    if (at !== null && b && document.activeElement === b) b.setSelectionRange(at, at);
  });
  const apply = (next: Draft, nextCaret: number, record = true) => {
    const changed = next.mentions !== latest.current.mentions;
    latest.current = next;
    setDraftState(next);
    if (changed) p.onMentionsChange?.(next.mentions);
    if (key) setDraft(key, next.text, next.mentions);
    setCaret(nextCaret);
    setSelecting(false);
    if (record) history.current?.push({ text: next.text, mentions: next.mentions, selectionStart: nextCaret, selectionEnd: nextCaret });
    placeCaret.current = box.current?.value === next.text ? null : nextCaret;
  };

  // Pickers: "/" at the start of the text, "@" before the caret; only at a plain caret in the
  // focused box.
  const pickable = focused && !selecting && !composing;
  const slash = pickable ? slashQuery(draft.text, caret) : null;
  const mention = pickable && slash === null ? findQuery(draft.text, caret, draft.mentions) : null;
  const atQuery = mention?.trigger === "@" ? mention.query : null;
  const hashQuery = mention?.trigger === "#" ? mention.query : null;
  const pickerId =
    slash !== null ? `/${slash}` : atQuery !== null ? `@${mention?.start}:${atQuery}` : hashQuery !== null ? `#${mention?.start}:${hashQuery}` : null;
  const hostLabel = fleetRows.find((r) => r.hostId === p.hostId)?.hostLabel || "this machine";
  const issues = useIssuePicker(p.hostId, p.workspacePath, pickerId !== null && pickerId === dismissed ? null : hashQuery, hostLabel);
  const [attaching, setAttaching] = useState<string | null>(null);
  const [voiceActive, setVoiceActive] = useState(false);
  const narrow = useNarrow();

  // Files for "@": asked 100 ms after the query last changed.
  useEffect(() => {
    if (atQuery === null || (p.sessionId === "" && p.workspacePath === "")) return;
    let live = true;
    const t = setTimeout(() => {
      setFiles((f) => ({ ...f, loading: true }));
      const scope = p.sessionId ? { session_id: p.sessionId } : { workspace_path: p.workspacePath };
      fileApi.search(p.hostId, scope, atQuery).then(
        (r) => {
          if (!live) return;
          setFiles({ query: atQuery, ...fileHits(r, p.workspacePath), error: null, loading: false });
        },
        (err: unknown) => live && setFiles({ query: atQuery, hits: [], truncated: false, error: errorText(err), loading: false }),
      );
    }, 100);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [atQuery, p.hostId, p.sessionId, p.workspacePath]);

  // Agents to start: this machine's, and the other machines' once something is typed.
  const hosts = useMemo(() => {
    const m = new Map<string, string>();
    for (const r of fleetRows) if (r.hostUp && !m.has(r.hostId)) m.set(r.hostId, r.hostLabel);
    if (!m.has(p.hostId)) m.set(p.hostId, fleetRows.find((r) => r.hostId === p.hostId)?.hostLabel ?? "");
    return [...m];
  }, [fleetRows, p.hostId]);
  const agentAnswers = useQueries({
    queries: hosts.map(([host]) => ({
      ...families.agentsList(host),
      select: agentsList,
      enabled: atQuery !== null && (host === p.hostId || atQuery !== ""),
    })),
    combine: answersData,
  });
  const agents = useMemo(
    (): AgentChoice[] =>
      hosts.flatMap(([host, label], i) =>
        (agentAnswers[i]?.agents ?? []).map((a) => ({ hostId: host, hostLabel: label, id: a.id, name: a.display_name || a.id })),
      ),
    [hosts, agentAnswers],
  );
  const collab = useQuery({
    ...families.collabChats(p.hostId, p.sessionId, atQuery ?? ""),
    enabled: atQuery !== null && p.sessionId !== "",
    select: collabChats,
  });
  const whoami = useQuery({ ...whoamiQuery(p.hostId, p.sessionId), enabled: atQuery !== null && p.sessionId !== "" });
  const options = useMemo(
    () =>
      atQuery === null
        ? []
        : mentionGroups({
            query: atQuery, hostId: p.hostId, sessionId: p.sessionId, machine: whoami.isPending ? undefined : (whoami.data ?? null),
            hostLabel: fleetRows.find((r) => r.hostId === p.hostId)?.hostLabel ?? "",
            agents, rows: fleetRows, collab: collab.data ?? [],
          }),
    [atQuery, p.hostId, p.sessionId, whoami.isPending, whoami.data, fleetRows, collab.data, agents],
  );

  const picker = useMemo((): { groups: PickerGroup[]; keys: string[] } | null => {
    if (pickerId === null || pickerId === dismissed) return null;
    if (slash !== null) {
      const rows = matchCommands(commands, slash).map((c) => ({
        key: `cmd:${c.name}`, label: `/${c.name}`, detail: [c.argument_hint, c.description].filter(Boolean).join("  "),
        hits: slash === "" ? [] : (() => {
          const at = c.name.toLowerCase().indexOf(slash.toLowerCase());
          return Array.from({ length: slash.length }, (_, i) => at + 1 + i);
        })(),
      }));
      return { groups: [{ title: "Commands", rows }], keys: rows.map((r) => r.key) };
    }
    if (hashQuery !== null) {
      const rows = issues.issues.map((i) => {
        const label = `${i.key} ${i.title}`;
        const at = issues.query === "" ? -1 : label.toLowerCase().indexOf(issues.query.toLowerCase(), i.key.length);
        return {
          key: `issue:${i.provider}:${i.key}`,
          label,
          detail: attaching === `issue:${i.provider}:${i.key}` ? "Attaching…" : issueRowNote(i, issues.readAtMs),
          hits: at < 0 ? [] : Array.from({ length: issues.query.length }, (_, n) => at + n),
        };
      });
      return { groups: [{ title: issueListTexts(issues.query).title, rows }], keys: rows.map((r) => r.key) };
    }
    if (atQuery === null) return null;
    const groups: PickerGroup[] = options.map((g) => ({
      title: g.title,
      hidden: g.hidden,
      rows: g.options.map((o) => ({ key: o.key, label: o.label, detail: o.detail })),
    }));
    const fileRows = (files.query === atQuery ? files.hits : []).map((f) => {
      const dir = f.path.includes("/") ? f.path.slice(0, f.path.lastIndexOf("/")) : "";
      const hit = fileMatch(f, atQuery);
      return { key: `file:${f.path}`, label: f.name, detail: dir, hits: hit.name, detailHits: hit.folder };
    });
    groups.push({ title: "Files", rows: fileRows });
    return { groups, keys: groups.flatMap((g) => g.rows.map((r) => r.key)) };
  }, [pickerId, dismissed, slash, commands, atQuery, hashQuery, issues, attaching, options, files]);

  // The issue list opens on the side of the box with more room (the new chat screen's box sits
  // high in the window); measured as it opens.
  const root = useRef<HTMLDivElement | null>(null);
  const issuesOpen = picker !== null && hashQuery !== null;
  const [issuePlace, setIssuePlace] = useState<{ below: boolean; maxHeight: number } | null>(null);
  useLayoutEffect(() => {
    const r = root.current;
    if (issuesOpen && r) setIssuePlace(issuePickerPlace(r.getBoundingClientRect(), window.innerHeight));
  }, [issuesOpen]);

  // The active row starts again at the first whenever the query changes.
  const activeKey = picker ? (active.query === pickerId && active.key !== null && picker.keys.includes(active.key) ? active.key : (picker.keys[0] ?? null)) : null;

  const insertReference = (range: { start: number; end: number }, hostId: string, reference: MentionReference) => {
    const d = insertMention({ ...draft, caret }, range, hostId, reference);
    apply({ text: d.text, mentions: d.mentions }, d.caret);
  };

  // A reference fetched after it was chosen goes in place of the typed text while that is
  // still there, else at the end.
  const insertLater = (range: { start: number; end: number }, typed: string, hostId: string, reference: MentionReference) => {
    const cur = latest.current;
    const still = cur.text.slice(range.start, range.end) === typed;
    const at = still ? range : { start: cur.text.length, end: cur.text.length };
    const d = insertMention({ text: cur.text, mentions: cur.mentions, caret: at.end }, at, hostId, reference);
    apply({ text: d.text, mentions: d.mentions }, d.caret);
  };

  // A pasted link becomes its reference while the link is still in the draft (a blank after it
  // is taken by the token's own).
  const placeLink = (link: string, pastedAt: number, reference: MentionReference) => {
    const cur = latest.current;
    const range = linkRange(cur.text, cur.mentions, link, pastedAt);
    if (!range) return;
    const end = cur.text[range.end] === " " ? range.end + 1 : range.end;
    const d = insertMention({ text: cur.text, mentions: cur.mentions, caret: end }, { start: range.start, end }, p.hostId, reference);
    apply({ text: d.text, mentions: d.mentions }, d.caret);
  };
  const links = usePastedLinks({ hostId: p.hostId, workspacePath: p.workspacePath, place: placeLink });

  const choose = (key: string) => {
    if (key.startsWith("cmd:")) {
      const next = applyCommand(draft.text, key.slice(4));
      apply({ text: next.text, mentions: shiftMentions(draft.text, next.text, draft.mentions) }, next.caret);
      return;
    }
    if (!mention) return;
    const range = { start: mention.start, end: mention.end };
    const option: PickerOption | undefined = options.flatMap((g) => g.options).find((o) => o.key === key);
    if (key.startsWith("issue:")) {
      const issue = issues.issues.find((i) => `issue:${i.provider}:${i.key}` === key);
      if (!issue || attaching !== null) return;
      if (issue.provider === "github" && p.workspacePath === "") {
        setNotice(`Can't look up ${issue.key} without the chat's folder.`);
        return;
      }
      const typed = draft.text.slice(range.start, range.end);
      setAttaching(key);
      fetchIssue(p.hostId, p.workspacePath, issue)
        .then(
          (full) =>
            insertLater(range, typed, p.hostId, {
              type: "issue_reference", provider: full.provider, key: full.key, url: full.url, title: full.title, text: issueText(full), fetched_at_ms: Date.now(),
            }),
          (err: unknown) => setNotice(`Couldn’t fetch ${issue.key}: ${errorText(err)}`),
        )
        .finally(() => setAttaching(null));
      return;
    }
    if (option?.kind === "agent") {
      insertReference(range, p.hostId, option.reference);
      return;
    }
    if (option?.kind === "dest") {
      // The destination replaces the typed "@" text; the message goes to that chat's agent.
      const text = draft.text.slice(0, range.start) + draft.text.slice(range.end);
      apply({ text, mentions: shiftMentions(draft.text, text, draft.mentions) }, range.start);
      setDestination(option.destination);
      return;
    }
    if (key.startsWith("file:")) {
      const f = files.hits.find((h) => `file:${h.path}` === key);
      if (f) insertReference(range, p.hostId, { type: "file_reference", path: f.path, workspace_path: f.workspace_path });
      return;
    }
    if (key.startsWith("chat:")) {
      const row = fleetRows.find((r) => `chat:${r.hostId}:${r.sessionId}` === key);
      if (!row) return;
      const label = row.title.trim() || "Untitled chat";
      const typed = draft.text.slice(range.start, range.end);
      void (async () => {
        try {
          let reader: string | null = null;
          if (row.hostId !== p.hostId && p.sessionId) {
            const me = await collabApi.whoami(p.hostId, p.sessionId);
            reader = isObj(me) ? str(me.handle) || null : null;
          }
          const r = await collabApi.transcript(row.hostId, row.sessionId, reader);
          const o = isObj(r) ? r : {};
          const reference: MentionReference = {
            type: "chat_reference",
            handle: str(o.handle) || `${row.hostId}/${row.sessionId}`,
            session_id: str(o.session_id) || row.sessionId,
            title: str(o.title) || label,
            agent_id: str(o.agent_id) || (isObj(row.agent_info) ? str(row.agent_info.id) : ""),
            machine_name: str(o.machine_name) || row.hostLabel,
            text: str(o.text),
            fetched_at_ms: typeof o.fetched_at_ms === "number" ? o.fetched_at_ms : Date.now(),
          };
          insertLater(range, typed, row.hostId, reference);
        } catch (err) {
          setNotice(`Couldn’t read “${label}”: ${errorText(err)}`);
        }
      })();
    }
  };

  const addImages = async (list: readonly File[]) => {
    if (list.length === 0) return;
    if (steering && list.some((f) => isRasterImage(f.type))) {
      setNotice("Images can't be sent mid-turn");
      return;
    }
    const held = imageBytes(attachmentsNow.current) + readingBytes.current + sendingBytes.current;
    const { admitted, bytes, notice: refused } = admitImages(list, held);
    if (refused) setNotice(refused);
    if (admitted.length === 0) return;
    readingBytes.current += bytes;
    const reading = Promise.all(admitted.map((f) => readImage(f).catch(() => null)));
    reads.current.add(reading);
    const read = await reading;
    reads.current.delete(reading);
    readingBytes.current -= bytes;
    setAttachments((a) => [...a, ...read.filter((x): x is Attachment => x !== null)]);
  };

  const send = () => {
    if (!canSend || inFlight.current) return;
    const refusal = refuseSend({ mentions: draft.mentions, hostId: p.hostId, attachments: attachments.length, steering: steering && destination === null });
    if (refusal) {
      setNotice(refusal);
      return;
    }
    const sent = { text: draft.text.trim(), mentions: draft.mentions };
    let sentTo: Destination | null = null;
    if (destination) {
      if (attachments.length > 0 || draftParts("", draft.mentions).length > 0) {
        setNotice(destinationRefusal(destination.title.trim() || "Untitled chat"));
        return;
      }
      if (sent.text === "") return;
      sentTo = { ...destination, request: { id: attemptId(destination, sent.text, makeRequestId), text: sent.text } };
      setDestination(sentTo);
    }
    setNotice(null);
    const sentAttachments = attachments;
    // Trimming moves the tokens by the leading blanks taken off.
    const lead = draft.text.length - draft.text.trimStart().length;
    const mentions = sent.mentions.map((m) => ({ ...m, start: m.start - lead, end: m.end - lead }));
    const parts = [...sentAttachments.map((a) => ({ type: "image", media_type: a.media_type, base64: a.base64 })), ...draftParts(sent.text, mentions)];
    apply({ text: "", mentions: [] }, 0, false);
    history.current?.reset({ text: "", mentions: [] });
    setAttachments(() => []);
    const sentBytes = imageBytes(sentAttachments);
    sendingBytes.current += sentBytes;
    inFlight.current = true;
    setSendingNow(true);
    void p.onSend(parts, mentions, sentTo).catch(() => false).then(async (ok) => {
      sendingBytes.current -= sentBytes;
      inFlight.current = false;
      setSendingNow(false);
      if (ok) {
        // A reply's destination is done once accepted (unless another was chosen meanwhile).
        if (sentTo) setDestination((d) => (d && d.handle === sentTo.handle ? null : d));
        if (p.onAccepted) {
          await Promise.all([...reads.current]);
          p.onAccepted({ text: latest.current.text, mentions: latest.current.mentions, attachments: attachmentsNow.current });
        }
        return;
      }
      // A refused message goes back into the draft, before what was typed meanwhile.
      const now = latest.current;
      const sep = now.text.trim() === "" ? "" : "\n";
      const text = now.text.trim() === "" ? sent.text : `${sent.text}${sep}${now.text}`;
      const shift = sent.text.length + sep.length;
      const back = [...mentions, ...(now.text.trim() === "" ? [] : now.mentions.map((m) => ({ ...m, start: m.start + shift, end: m.end + shift })))];
      apply({ text, mentions: back }, text.length);
      setAttachments((a) => [...sentAttachments, ...a]);
    });
  };

  // A draft replaced from outside (a first message that could not be sent) shows at once.
  const applyRef = useRef(apply);
  applyRef.current = apply;
  useEffect(() => {
    if (!key) return;
    return watchDraft(key, () => {
      const d = draftOf(key);
      applyRef.current(d, d.text.length);
      attachmentsNow.current = [...draftAttachments(key)];
      setAttachmentsState(attachmentsNow.current);
    });
  }, [key]);

  const undoRedo = (redo: boolean) => {
    const h = history.current;
    const e = redo ? h?.redo() : h?.undo();
    if (!e) return;
    const at = e.selectionEnd ?? e.text.length;
    apply({ text: e.text, mentions: e.mentions }, at, false);
  };

  const readSelection = useCallback((b: HTMLTextAreaElement) => {
    setCaret(b.selectionEnd);
    setSelecting(b.selectionStart !== b.selectionEnd);
  }, []);

  // The browser's own undo and redo (its menus) go through the draft's history too, so tokens
  // and the history stay in step with the text. A selection made without a key or the mouse
  // (the context menu's "Select all") reaches the page only as the element's own select event.
  const undoRedoRef = useRef(undoRedo);
  undoRedoRef.current = undoRedo;
  useEffect(() => {
    const b = box.current;
    if (!b) return;
    const onBeforeInput = (e: InputEvent) => {
      if (e.inputType !== "historyUndo" && e.inputType !== "historyRedo") return;
      e.preventDefault();
      undoRedoRef.current(e.inputType === "historyRedo");
    };
    const onSelect = () => readSelection(b);
    b.addEventListener("beforeinput", onBeforeInput);
    b.addEventListener("select", onSelect);
    return () => {
      b.removeEventListener("beforeinput", onBeforeInput);
      b.removeEventListener("select", onSelect);
    };
  }, [readSelection]);

  // Text from outside (a transcription) goes at the end of the draft, after a blank.
  const insertText = (add: string) => {
    const cur = latest.current;
    const text = cur.text === "" || /\s$/.test(cur.text) ? cur.text + add : `${cur.text} ${add}`;
    apply({ text, mentions: cur.mentions }, text.length);
    box.current?.focus();
  };

  // The outside handle: what other parts of the screen put into the composer.
  useImperativeHandle(p.handle, () => ({
    attachIssue: (issue) => {
      const cur = latest.current;
      const d = insertMentionAt({ ...cur, caret: cur.text.length }, cur.text.length, p.hostId, issueReference(issue, Date.now()));
      apply({ text: d.text, mentions: d.mentions }, d.caret);
    },
    insertText,
    setDestination: (d) => {
      setDestination(d);
      const b = box.current;
      if (!b) return;
      b.focus();
      b.setSelectionRange(b.value.length, b.value.length);
      setCaret(b.value.length);
    },
  }));

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (isComposing(e.nativeEvent)) return;
    const mod = e.ctrlKey || e.metaKey;
    const k = e.key.toLowerCase();
    if (mod && !e.altKey && (k === "z" || k === "y")) {
      e.preventDefault();
      undoRedo(k === "y" || e.shiftKey);
      return;
    }
    if ((e.key === "Backspace" || e.key === "Delete") && !e.altKey && !mod) {
      const b = e.currentTarget;
      if (b.selectionStart === b.selectionEnd) {
        const t = tokenAtCaret(draft.mentions, b.selectionStart, e.key);
        if (t) {
          e.preventDefault();
          const text = draft.text.slice(0, t.start) + draft.text.slice(t.end);
          apply({ text, mentions: shiftMentions(draft.text, text, draft.mentions.filter((m) => m !== t)) }, t.start);
          return;
        }
      }
    }
    if (picker && pickerId !== null) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        setActive({ key: moveActive(picker.keys, activeKey, e.key === "ArrowDown" ? 1 : -1), query: pickerId });
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        setDismissed(pickerId);
        return;
      }
      // Only the command list lets Enter through when nothing matches; the @ and # pickers always
      // keep it while open (a half-typed mention is not sent).
      if ((e.key === "Enter" || e.key === "Tab") && (activeKey !== null || slash === null)) {
        e.preventDefault();
        if (activeKey !== null) choose(activeKey);
        return;
      }
    }
    if (e.key !== "Enter" || e.shiftKey) return;
    if (p.sendOnEnter === mod) return;
    e.preventDefault();
    send();
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const images = Array.from(e.clipboardData.files).filter((f) => f.type.startsWith("image/"));
    if (images.length === 0) {
      // The text goes in as usual; a link in it is read afterwards.
      links.pasted(e.clipboardData.getData("text/plain"), e.currentTarget.selectionStart);
      return;
    }
    e.preventDefault();
    void addImages(images);
  };

  // The picker's own focus (its key field) counts as the text box's.
  const leave = (e: FocusEvent) => {
    const to = e.relatedTarget;
    if (to !== box.current && !(to instanceof Element && to.closest(".cx-picker"))) setFocused(false);
  };
  const closeIssues = () => {
    if (pickerId !== null) setDismissed(pickerId);
    box.current?.focus();
  };

  // Touch screens have no keys to hint at.
  const hints: Array<[string, string]> = platform().noHover ? [] : [["↑↓", "navigate"], ["↵", "insert"], ["esc", "dismiss"]];
  const minRows = p.minRows ?? 1;
  const enterHint = p.sendOnEnter && !platform().phone;
  const atEmpty = files.loading ? "Searching…" : files.error ?? (atQuery ? `Nothing matches ${atQuery}` : "No files here");

  return (
    <div className="cx-composer" ref={root} data-disabled={p.disabled ? "" : undefined}>
      <div className="cx-composer-pickers" onBlur={leave}>
        {picker && slash !== null ? (
          <Picker
            label="Commands"
            groups={picker.groups}
            active={activeKey}
            empty={`Nothing matches /${slash}`}
            hints={hints}
            notes={p.running && p.commandsBetweenTurns ? <div className="cx-picker-empty">Runs when the turn ends</div> : null}
            onChoose={choose}
            onHover={(key) => setActive({ key, query: pickerId ?? "" })}
          />
        ) : picker && hashQuery !== null ? (
          <Picker
            label="Issues"
            header={<IssueHeader repo={issues.repo} githubReady={issues.githubReady} linear={issues.linearReady} machine={hostLabel} />}
            loading={issues.loading}
            groups={picker.groups}
            active={activeKey}
            empty={issues.checking ? "Checking issue sources…" : issues.noSource ?? issues.fix?.text ?? (issues.loading ? "Searching issues…" : issueListTexts(issues.query).empty)}
            notes={
              <>
                {issues.errors.map((e) => <div key={e} className="cx-picker-empty" role="alert">{e}</div>)}
                {issues.fix && issues.fix.action ? (
                  <div className="cx-picker-empty">
                    <LinkButton onClick={() => requestMachineTerminal(p.hostId, issues.fix?.action === "sign-in" ? "gh auth login --web" : "")}>
                      {issues.fix.action === "sign-in" ? "Sign in" : "Open terminal"}
                    </LinkButton>
                  </div>
                ) : null}
              </>
            }
            after={issues.linearPrompt ? <LinearKeyPrompt onEscape={closeIssues} /> : null}
            place={issuePlace}
            hints={[["↑↓", "navigate"], ["↵", "attach"], ["esc", "dismiss"], ["", "Open issues first, yours on top"]]}
            onChoose={choose}
            onHover={(key) => setActive({ key, query: pickerId ?? "" })}
          />
        ) : picker && atQuery !== null ? (
          <Picker
            label="Agents, chats and workspace files"
            header={p.workspacePath || "Workspace files"}
            loading={files.loading}
            groups={picker.groups}
            active={activeKey}
            empty={atEmpty}
            notes={files.truncated && files.query === atQuery ? <div className="cx-picker-empty">Keep typing to narrow</div> : null}
            hints={hints}
            onChoose={choose}
            onHover={(key) => setActive({ key, query: pickerId ?? "" })}
          />
        ) : null}
      </div>
      {attachments.length > 0 ? (
        <div className="cx-composer-thumbs">
          {attachments.map((a) => (
            <div key={a.id} className="cx-composer-thumb">
              <img src={a.src} alt={a.name} />
              <button type="button" title="Remove" aria-label={`Remove ${a.name}`} onClick={() => setAttachments((l) => l.filter((x) => x.id !== a.id))}>
                ×
              </button>
            </div>
          ))}
        </div>
      ) : null}
      {destination ? (
        <DestinationChip
          destination={destination}
          agentName={agentNameOf(destination, agents)}
          onClear={() => setDestination(null)}
        />
      ) : null}
      <div className="cx-composer-field">
        <TokenOverlay text={draft.text} mentions={draft.mentions} box={box} />
        <GrowingTextarea
          box={box}
          className="cx-composer-input"
          aria-label="Message"
          placeholder={texts.placeholder}
          value={draft.text}
          minRows={minRows}
          maxRows={Math.max(7, minRows)}
          disabled={p.disabled}
          onChange={(e) => {
            const text = e.target.value;
            setNotice(null);
            apply({ text, mentions: shiftMentions(draft.text, text, draft.mentions) }, e.target.selectionStart);
          }}
          onSelect={(e) => readSelection(e.currentTarget)}
          // A select-all typed over with the same text changes no value, so only the input
          // event ends the selection. It is read here, in the same batch as the change: a
          // listener of the element's own would render the box before the change is taken,
          // and that render would put the old text back over the key just typed.
          onInput={(e) => readSelection(e.currentTarget)}
          onCompositionStart={() => setComposing(true)}
          onCompositionEnd={() => setComposing(false)}
          onFocus={() => setFocused(true)}
          onBlur={leave}
          onKeyDown={onKey}
          onPaste={onPaste}
        />
      </div>
      {notice ? (
        <div className="cx-composer-error" role="alert">
          {notice}
        </div>
      ) : null}
      {links.failure ? <SlackLinkCard failure={links.failure} onRetry={links.retry} onDismiss={links.dismiss} /> : null}
      <div className="cx-composer-row" data-divided={p.dividedControls ? "" : undefined}>
        <input
          ref={chooser}
          type="file"
          accept="image/*"
          multiple
          hidden
          onChange={(e) => {
            void addImages(Array.from(e.target.files ?? []));
            e.target.value = "";
          }}
        />
        <IconButton
          label="Attach images"
          title={steering ? "Images can't be sent mid-turn" : "Attach images"}
          variant="square"
          size={24}
          tone="text-3"
          className="cx-composer-attach"
          disabled={p.disabled || steering}
          onClick={() => chooser.current?.click()}
        >
          <IconPlus size={15} />
        </IconButton>
        <ApprovalModeMenu mode={p.approvalMode} detail={p.accessDetail} {...(p.onSetApprovalMode ? { onSet: p.onSetApprovalMode } : {})} />
        <div className="cx-composer-right">
          {p.running ? <IconLoader size={14} className="cx-spin" aria-label="Running" /> : null}
          {p.modelControl && !(narrow && voiceActive) ? <ModelMenu c={p.modelControl} /> : null}
          <VoiceControl disabled={p.disabled} onText={insertText} onActive={setVoiceActive} />
          {p.running ? (
            <button type="button" className="cx-composer-stop" disabled={p.stopping} onClick={p.onInterrupt}>
              <IconStop size={12} />
              {p.stopping ? "Stopping…" : "Stop"}
            </button>
          ) : null}
          {p.running && !canSend ? null : p.sendLabel ? (
            // The key hint is drawn by the style sheet, so the button's text stays its label.
            <TextButton variant="primary" size={28} title={texts.hint} className="cx-composer-send" data-enter={enterHint ? "" : undefined} disabled={!canSend} onClick={send}>
              {p.sendLabel}
            </TextButton>
          ) : (
            <IconButton label={texts.hint} title={texts.hint} variant="square" size={28} tone="inverse" disabled={!canSend} onClick={send}>
              <IconArrowUp size={16} />
            </IconButton>
          )}
        </div>
      </div>
    </div>
  );
}
