// The screen of one open chat: its header, the transcript, the composer and the chat's
// terminal drawer. Loaded on demand; it starts the chat engines for as long as it is mounted.
import { useQueryClient } from "@tanstack/react-query";
import { useStore } from "zustand";
import { Fragment, lazy, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { composerBox, focusComposer } from "./composer/focus";
import { landFocus } from "../../ui/focusLanding";
import { nextApprovalControl } from "./approvals/ApprovalCard";
import { Virtuoso, type VirtuosoHandle } from "react-virtuoso";
import { useHostHealth, useLayout, useSettings } from "../../ui/hooks";
import { chatTerminalHeight, sidePanelOverlay } from "../../stores/layout";
import { draggedHeight } from "./model/drawer";
import { platform } from "../../bridge/platform";
import { handlerLabel, terminalMaximizeChord, terminalMaximizeLabel, terminalToggleChord, terminalToggleLabel } from "../../shortcuts/model/table";
import { headerIssue } from "./model/issueChip";
import { useIssueLiveState } from "./header/useIssueLiveState";
import { IconArrowDown, IconPanelRight, IconTerminal } from "../../theme/icons";
import { LazyTerminalView } from "../../tools/terminal";
import { IconButton } from "../../ui/buttons";
import { useNarrow } from "../../ui/narrow";
import { conversationStatusStore } from "../../stores/conversationStatus";
import { conversationKey } from "../../stores/model/conversationStatus";
import { startFleet } from "../fleetRuntime";
import { isObj, type Json } from "../model/json";
import { useChatActions } from "../useChatActions";
import { useFleet } from "../useFleet";
import { sessionApi } from "../../gateway/api/sessions";
import { errorText } from "../../gateway/model/errors";
import { navigate } from "../../navigation/store";
import { holdIncoming } from "../../navigation/transitions";
import { errorToast } from "../../ui/toasts";
import { chatMenu, modelOptions, shownModelLabel } from "../model/actions";
import { deleteBody, deleteTitle } from "../model/flows";
import { shownTitle } from "../model/fleet";
import { useChatFlows } from "../useChatActions";
import { DetailsPanel, type ReviewRequest } from "./details/DetailsPanel";
import { ChatHeader, type HeaderMenuItem } from "./header/ChatHeader";
import { Confirm } from "../../ui/Confirm";
import { readLimitWait } from "./model/header";
import { useBlockDerivation, useSessionTranscript, useTranscriptFacts } from "../useTranscript";
import { followDrag } from "../../ui/edgeDrag";
import { useFollowEnd } from "./useFollowEnd";
import { useOlderPages } from "./useOlderPages";
import { Composer } from "./composer/Composer";
import type { ComposerHandle } from "./composer/handle";
import type { MessageRowActions } from "../collab/MessageRow";
import { replyTarget } from "../model/agentMessages";
import type { ModelControl } from "./composer/ModelMenu";
import { slashCommands } from "./model/composer";
import { columnWidth, rowHeight } from "./model/heights";
import { markdownMetrics } from "./markdown/metrics";
import {
  accessDetail, chatState, deriveRows, rowGap, rowKind, waitingApprovals, type PendingMessage, type RowDerivation, type TranscriptRow,
} from "./model/rows";
import type { ChunkList } from "../model/chunkList";
import type { TimelineEntry } from "../model/timeline";
import type { TranscriptBlock } from "../model/blocks";
import { TranscriptRowView, type RowContext } from "./rows/TranscriptRow";
import { compactView, type CompactView } from "./model/compact";
import { useToastRoom } from "../../ui/toastRoom";
import { emptyListOf } from "./model/emptyList";
import { rowsFilling } from "./model/tail";
import { scanCandidates, scanSteers, type CandidateScan, type PinCandidate, type SteerScan } from "./model/pinned";
import { PinnedRequest } from "./request/PinnedRequest";
import { ReceptionPaused } from "./request/ReceptionPaused";
import { drawMarkdownAhead, markdownListScrolling, MarkdownWaitWidth } from "./markdown/Markdown";
import { parseReach, prewarmReach, textsNear } from "./model/prewarm";
import { FindBar } from "./find/FindBar";
import { clearFindHighlight, occurrenceRange, showFindRange } from "./find/highlight";
import { findEventName } from "./find/openFind";
import { useFind } from "./find/useFind";
import { EditorControl } from "./editor/EditorControl";
import { openOnce, useEditorOpen, useEditors, type EditorOpenFlow } from "./editor/useEditor";
import { useChildChats, useParentChat } from "../useCollabLookup";
import { FixPanel } from "../../machines";
import { ChatBanner } from "./banner/ChatBanner";
import { useCompat } from "../../machines";
import { comparisonText, compatFromParams, isBlocked } from "../../machines/model";
import { useHandOnChatLimit } from "./openChatLimit";
import { useNewerCopy } from "./useNewerCopy";
import "./chatview.css";
import { agentShownName } from "../../gateway/model/agentIcons";

// The browser preview, on desktops whose native side has one (not in the Windows shell).
const PreviewPanel = lazy(() => import("./preview/PreviewPanel"));

const emptyText = "No messages yet — describe what you want to build or fix.";
/** The first item's index starts high so that older pages can be put in front of it. */
const firstIndexBase = 1_000_000_000;

// The list's header, as components made once: a component made during render would be a new
// type each time, and the list would remount its header on every render.
const rowKey = (_: number, r: TranscriptRow) => r.key;
// Below the last row, the room of the toasts shown above the composer: the end stays in sight.
function ToastRoom() {
  return <div className="cx-chat-toast-room" style={{ height: useToastRoom() }} aria-hidden />;
}
const olderLeftComponents = { Header: () => <div className="cx-chat-older">Loading earlier messages</div>, Footer: ToastRoom };
const allLoadedComponents = { Header: () => <div className="cx-chat-top" />, Footer: ToastRoom };

interface DrawerState {
  open: boolean;
  maximized: boolean;
}
const drawers = new Map<string, DrawerState>();

function useDrawer(key: string): [DrawerState, (d: DrawerState) => void] {
  const [d, setD] = useState<DrawerState>(() => drawers.get(key) ?? { open: false, maximized: false });
  const set = useCallback(
    (next: DrawerState) => {
      const v = next.open ? next : { open: false, maximized: false };
      drawers.set(key, v);
      setD(v);
    },
    [key],
  );
  return [d, set];
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

function useVisible(): boolean {
  const [v, setV] = useState(() => typeof document === "undefined" || document.visibilityState !== "hidden");
  useEffect(() => {
    const f = () => setV(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", f);
    return () => document.removeEventListener("visibilitychange", f);
  }, []);
  return v;
}

/** Whether the element is at least `min` px wide. */
function useWide(el: HTMLElement | null, min: number): boolean {
  const [wide, setWide] = useState(() => (typeof window === "undefined" ? true : window.innerWidth >= min));
  useEffect(() => {
    if (!el || typeof ResizeObserver !== "function") return;
    const ro = new ResizeObserver(() => setWide(el.getBoundingClientRect().width >= min));
    ro.observe(el);
    return () => ro.disconnect();
  }, [el, min]);
  return wide;
}

interface ListRows {
  rows: readonly TranscriptRow[];
  /** The rows made from blocks (the list's first rows), kept so that what is derived from them
   * can redo only their changed end. */
  blockRows: ChunkList<TranscriptRow>;
  pending: PendingMessage | null;
}

/** The list's rows, derived from the blocks that changed since the last render; a compact
 * transcript leaves out the work rows (the search's row stays). */
function useTranscriptRows(
  blocks: ChunkList<TranscriptBlock>, pending: PendingMessage | null, running: boolean, compact: boolean, searchKey: string | null,
): ListRows {
  const prev = useRef<RowDerivation | undefined>(undefined);
  const prevCompact = useRef<CompactView | undefined>(undefined);
  const derived = useMemo(() => (prev.current = deriveRows(blocks, pending, running, prev.current)), [blocks, pending, running]);
  return useMemo(() => {
    if (!compact) return { rows: derived.rows.toArray(), blockRows: derived.blockRows, pending: derived.pending };
    const view = (prevCompact.current = compactView(derived.blockRows, searchKey, prevCompact.current));
    // The pending message and the working line always show.
    const extra = derived.rows.length > derived.blockRows.length ? view.shown.edit() : null;
    for (let i = derived.blockRows.length; extra && i < derived.rows.length; i += 1) extra.push(derived.rows.get(i) as TranscriptRow);
    return { rows: (extra ? extra.finish() : view.shown).toArray(), blockRows: view.shown, pending: derived.pending };
  }, [derived, compact, searchKey]);
}

/** The pinning candidates among the list's rows: the block rows scanned from their changed end,
 * then the message being sent. */
function usePinCandidates(list: ListRows, entries: ChunkList<TimelineEntry>): readonly PinCandidate[] {
  const steerScan = useRef<SteerScan | undefined>(undefined);
  const candidateScan = useRef<CandidateScan | undefined>(undefined);
  const steers = useMemo(() => (steerScan.current = scanSteers(entries, steerScan.current)).keys, [entries]);
  const found = useMemo(
    () => (candidateScan.current = scanCandidates(list.blockRows, steers, candidateScan.current)).candidates,
    [list.blockRows, steers],
  );
  const pendingKey = list.pending?.key ?? null;
  const at = list.blockRows.length;
  return useMemo(() => (pendingKey === null || steers.has(pendingKey) ? found : [...found, { at, key: pendingKey }]), [found, pendingKey, at, steers]);
}

export default function ChatView({ hostId, sessionId }: { hostId: string; sessionId: string }) {
  const client = useQueryClient();
  useEffect(() => startFleet(client), [client]);
  const editorChoice = useEditors();
  const editorFlow = useEditorOpen();
  const panelEditorFlow = useEditorOpen();
  const visible = useVisible();
  const { view, sync } = useSessionTranscript(hostId, sessionId, visible);
  const blockDerivation = useBlockDerivation(view.timeline.entries);
  const blocks = blockDerivation.blocks;
  const facts = useTranscriptFacts(view.timeline.entries);
  const health = useHostHealth(hostId);
  const settings = useSettings();
  // The compact setting holds for this view as it opened; a change shows in chats opened later.
  const [compact] = useState(settings.compactByDefault);
  const narrow = useNarrow();
  const offline = health !== "up";
  const compat = compatFromParams(useCompat(hostId));
  const blockedBy = compat && isBlocked(compat) ? compat : null;
  const meta = view.meta;
  // Goal, issue and limit: the copy that changed last, so that an event clearing one is not
  // undone by an older record, nor a newer record by a snapshot without it.
  const chatKey = `${hostId}:${sessionId}`;
  const goal = useNewerCopy(chatKey, view.timeline.goal, isObj(meta?.goal) ? meta.goal : null);
  const issue = useNewerCopy(chatKey, view.timeline.issue, isObj(meta?.issue) ? meta.issue : null);
  const rawLimit = useNewerCopy(chatKey, view.timeline.limitWait, isObj(meta?.limit_wait) ? meta.limit_wait : null);
  const caps = isObj(view.capabilities) ? view.capabilities : {};
  const activity = useStore(conversationStatusStore, (st) => st.records[conversationKey(hostId, sessionId)]?.activity ?? null);
  const state = chatState(activity, view.timeline.sessionState, meta);
  const running = state === "running";
  const ended = view.terminal;
  // A rename shows in the chat's list row before the gateway reports the new title: while the
  // gateway's title stays what it was when the row's title changed, the row's title is shown.
  const gatewayTitle = view.timeline.title || str(meta?.title);
  const ownRow = useFleet((m) => m.sidebarRows.find((r) => r.hostId === hostId && r.sessionId === sessionId) ?? null);
  const rowTitle = ownRow ? ownRow.title : null;
  const [titles, setTitles] = useState<{ gateway: string; row: string | null }>({ gateway: gatewayTitle, row: rowTitle });
  if (titles.gateway !== gatewayTitle || (titles.row === null && rowTitle !== null)) setTitles({ gateway: gatewayTitle, row: rowTitle });
  const renamed = rowTitle !== null && titles.row !== null && rowTitle !== titles.row && titles.gateway === gatewayTitle;
  // Until the chat's own record comes, its row in the list names it (not "New chat").
  const title = (renamed ? rowTitle : gatewayTitle) || rowTitle || "New chat";
  const agentName = agentShownName(meta?.agent_info) || null;
  const approvalMode: "ask" | "auto" = meta?.approval_mode === "ask" ? "ask" : "auto";

  const lastUserKey = useMemo(() => {
    for (let i = blocks.length - 1; i >= 0; i -= 1) if (blocks[i]?.kind === "user") return blocks[i]?.key ?? null;
    return null;
  }, [blocks]);
  const olderLeft = view.timeline.itemsBefore > 0;
  // The list's top says older messages are on their way once the first older page was asked
  // for (by a scroll to the top or the find bar), not while the chat merely has some.
  const [pagingStarted, setPagingStarted] = useState(false);
  if (!pagingStarted && view.older !== "idle") setPagingStarted(true);
  const loadAllOlder = useCallback(async () => (sync ? sync.loadAllOlder() : null), [sync]);
  const [sectionEl, setSectionEl] = useState<HTMLElement | null>(null);
  const wide = useWide(sectionEl, 880);
  const overlayOpen = useLayout((l) => l.sidePanelOverlayOpen);
  const panelWidth = useLayout((l) => l.sidePanelWidth);
  const drawerHeight = useLayout((l) => l.chatTerminalHeight);
  const mainRef = useRef<HTMLDivElement | null>(null);
  // A narrow window closes the overlay panel whenever another chat opens.
  useEffect(() => {
    if (narrow) sidePanelOverlay.close();
  }, [narrow, hostId, sessionId]);
  const childRows = useChildChats(hostId, sessionId);
  const childChats = useMemo(
    () => childRows.map((r) => ({ hostId: r.hostId, sessionId: r.sessionId, title: r.title, state: r.state, agent: agentShownName(r.agent_info) })),
    [childRows],
  );
  // The details panel has live content while the agent works or a chat it dispatched does.
  const panelLive = running || childChats.some((c) => c.state === "running" || c.state === "starting");
  const list = useRef<VirtuosoHandle | null>(null);
  const flows = useChatFlows();
  const input = {
    meta,
    setMeta: (m: Json | null) => sync?.setMeta(m),
    refetchMeta: () => sync?.refetchMeta(),
    reportedModel: view.timeline.model ?? (str(meta?.model) || null),
    reportedEffort: view.timeline.effort !== undefined ? view.timeline.effort : str(meta?.effort) || null,
    modelOptions: modelOptions(caps.model_options),
    lastUserKey,
    title,
    blocks,
    loadAllOlder,
    canSetGoal: caps.set_goal === true,
    canFork: caps.fork === true,
    canSteer: caps.steer === true,
    running,
    waiting: state === "requires_action",
    goal,
    followLatest: () => {
      followEnd.follow();
      list.current?.scrollToIndex({ index: "LAST", align: "end" });
    },
    onForked: (created: Json & { id: string }) => navigate({ kind: "chat", hostId, sessionId: created.id }),
  };
  const { actions, state: act } = useChatActions(hostId, sessionId, input);
  const busy = running || act.sending;
  const find = useFind(blocks, olderLeft, loadAllOlder);
  const searchKey = find.target?.key ?? null;
  const listRows = useTranscriptRows(blockDerivation.list, act.pending, busy, compact, searchKey);
  const rows = listRows.rows;
  const [listEl, setListEl] = useState<HTMLElement | null>(null);
  const followEnd = useFollowEnd(listEl, rows, find.open);
  // The toasts' room below the last row came or went: a list at its end stays at it.
  const toastRoom = useToastRoom();
  const following = followEnd.following;
  useEffect(() => {
    if (!listEl || !following) return;
    const frame = requestAnimationFrame(() => listEl.scrollTo({ top: listEl.scrollHeight }));
    return () => cancelAnimationFrame(frame);
  }, [toastRoom, listEl, following]);
  const leaveEnd = followEnd.leave;
  const revealList = followEnd.reveal;

  // Older pages go in front: the first index drops by the number of rows that appeared before.
  const firstKey = useRef<string | null>(null);
  const firstIndex = useRef(firstIndexBase);
  const lastCount = useRef(0);
  if (rows.length > 0) {
    const k = rows[0]?.key ?? null;
    if (firstKey.current !== null && k !== firstKey.current) {
      const at = rows.findIndex((r) => r.key === firstKey.current);
      if (at > 0) firstIndex.current -= at;
    }
    firstKey.current = k;
    lastCount.current = rows.length;
  }

  // The screen's incoming animation waits for the transcript: until rows are drawn and shown,
  // or at once for a chat known to have none.
  const releaseHold = useRef<(() => void) | null>(null);
  useLayoutEffect(() => {
    releaseHold.current = holdIncoming();
    return () => {
      releaseHold.current?.();
      releaseHold.current = null;
    };
  }, []);
  // Until the list shows its own rows at its end, its last rows are drawn over it as they stand:
  // a chat opened again shows its kept copy in its first frame, not an empty column. The list's
  // rows count as shown once one of them is (neither veiled nor hidden), looked at over the
  // frames after it first rendered rows. The list is brought to its end by the follow controller
  // from its first frame, not by the list component's initial item: that one keeps its rows
  // hidden for some frames and then scrolls to its last row, undoing a scroll made meanwhile
  // (the rows drawn ahead let the user, and scripts, go on in those frames).
  const [listDrawn, setListDrawn] = useState(false);
  const listDrawnRef = useRef(false);
  if (rows.length === 0 && listDrawn) setListDrawn(false);
  listDrawnRef.current = listDrawn;
  const listElRef = useRef<HTMLElement | null>(null);
  listElRef.current = listEl;
  const onItemsRendered = useCallback((items: readonly unknown[]) => {
    if (items.length === 0 || listDrawnRef.current) return;
    let frames = 0;
    const look = () => {
      const row = listElRef.current?.querySelector("[data-row-key]");
      if ((row && getComputedStyle(row).visibility === "visible") || (frames += 1) > 120) setListDrawn(true);
      else requestAnimationFrame(look);
    };
    look();
  }, []);
  const drawingAhead = rows.length > 0 && !(listDrawn && followEnd.revealed);
  const transcriptShown = (rows.length > 0 && (followEnd.revealed || drawingAhead)) || (view.timeline.sessionState !== null && blocks.length === 0);
  useEffect(() => {
    if (!transcriptShown) return;
    releaseHold.current?.();
    releaseHold.current = null;
  }, [transcriptShown]);

  const drawerKey = `${hostId}\u0000${sessionId}`;
  const [drawer, setDrawer] = useDrawer(drawerKey);
  const terminalAvailable = !offline && !narrow;
  // Hiding the terminal from inside it (its button, its chord) takes away the focused element:
  // the composer takes the focus then, where a keyboard user goes on.
  const drawerWasOpen = useRef(drawer.open);
  useEffect(() => {
    if (drawerWasOpen.current && !drawer.open && (document.activeElement === null || document.activeElement === document.body)) focusComposer();
    drawerWasOpen.current = drawer.open;
  }, [drawer.open]);
  useEffect(() => {
    if (!terminalAvailable) return;
    const onKey = (e: KeyboardEvent) => {
      // The backquote key by its place, whatever the keyboard layout writes on it.
      if (terminalToggleChord(e)) {
        e.preventDefault();
        e.stopPropagation();
        setDrawer({ ...drawer, open: !drawer.open });
      } else if (drawer.open && terminalMaximizeChord(e, platform().mac)) {
        e.preventDefault();
        e.stopPropagation();
        setDrawer({ ...drawer, maximized: !drawer.maximized });
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [terminalAvailable, drawer, setDrawer]);

  // Dragging the drawer's top edge sets its height; the height is saved when the drag ends.
  const resizeDrawer = (e: ReactPointerEvent<HTMLDivElement>) => {
    const start = { startHeight: drawerHeight, startY: e.clientY, containerHeight: mainRef.current?.clientHeight ?? window.innerHeight };
    followDrag(e, (_dx, dy) => chatTerminalHeight.set(draggedHeight({ ...start, y: start.startY + dy })), () => chatTerminalHeight.save());
  };

  useOlderPages(listEl, followEnd.revealed, olderLeft, view.older, sync);

  const commands = useMemo(() => slashCommands(caps.commands), [caps.commands]);
  const usage = view.timeline.usage ?? (isObj(meta?.usage) ? meta.usage : null);
  const limitWait = useMemo(() => readLimitWait(rawLimit), [rawLimit]);
  const linked = headerIssue(issue);
  const live = useIssueLiveState(hostId, str(meta?.workspace_path), linked);
  const parent = useParentChat(isObj(meta?.parent) ? meta.parent : null, hostId);
  const parentOpen = parent?.open ?? null;
  const parentChip = parent
    ? { title: parent.title, tooltip: parent.tooltip, onOpen: parentOpen ? () => navigate({ kind: "chat", ...parentOpen }) : null }
    : null;
  const { mac, phone } = platform();
  const menu: HeaderMenuItem[] = [{ label: "Find in chat", hint: handlerLabel("findInConversation", mac, phone), onSelect: () => find.show() }];
  const workspacePath = str(meta?.workspace_path);
  // The open-in-editor control of the header and of the details panel, each with its own flow.
  const editorControl = (flow: EditorOpenFlow, compact: boolean, popId: string) =>
    editorChoice.current && workspacePath !== "" ? (
      <EditorControl
        editors={editorChoice.installed}
        current={editorChoice.current}
        flow={flow}
        hostId={hostId}
        path={workspacePath}
        compact={compact}
        onChoose={editorChoice.choose}
        popId={popId}
      />
    ) : null;
  if (editorChoice.current && workspacePath !== "") {
    for (const e of editorChoice.installed) {
      if (e.id === editorChoice.current.id) continue;
      menu.push({
        label: `Open in ${e.name}`,
        onSelect: () => {
          editorChoice.choose(e.id);
          void openOnce(client, e, hostId, workspacePath);
        },
      });
    }
  }
  if (issue && !offline && !ended) {
    menu.push({
      label: "Unlink issue",
      onSelect: () =>
        void sessionApi.setIssue(hostId, sessionId, null).catch((err: unknown) =>
          errorToast(`Couldn't unlink the issue: ${errorText(err)}`),
        ),
    });
  }
  const chatAction = {
    "copy-markdown": () => void actions.copyMarkdown(),
    "copy-id": () => void actions.copyId(),
    fork: () => actions.forkFromMenu(),
    "review-worktree": () => {
      const branch = str(meta?.branch);
      if (workspacePath !== "" && branch !== "") navigate({ kind: "utility", which: "worktrees", hostId, deepLink: { hostId, repoPath: workspacePath, branch } });
    },
    pin: () => void actions.togglePin(),
    archive: () => flows.archiveConversation(hostId, sessionId),
    delete: () => actions.askDelete(),
  } as const;
  for (const it of chatMenu({
    hasBlocks: blocks.length > 0, narrow, canFork: caps.fork === true, offline, forking: act.forking, workspacePath: str(meta?.workspace_path) || null,
    branch: str(meta?.branch) || null, pinned: actions.pinned(), archiveHint: handlerLabel("archiveConversation", mac, phone),
  })) {
    menu.push({ label: it.label, disabled: it.disabled, danger: it.danger === true, ...(it.hint ? { hint: it.hint } : {}), onSelect: chatAction[it.action] });
  }
  const options = input.modelOptions;
  const modelControl: ModelControl | null =
    caps.set_model === true || caps.set_effort === true || input.reportedModel !== null || input.reportedEffort !== null
      ? {
          model: actions.shownModel(),
          effort: actions.shownEffort(),
          label: shownModelLabel(options, actions.shownModel(), { model: str(meta?.model), label: str(meta?.model_label) }),
          options,
          efforts: Array.isArray(caps.efforts) ? caps.efforts.filter((e): e is string => typeof e === "string") : [],
          canSetModel: caps.set_model === true && !ended && !offline,
          canSetEffort: caps.set_effort === true && !ended && !offline,
          onModel: (m) => void actions.setModel(m),
          onEffort: (e) => void actions.setEffort(e),
        }
      : null;
  // The answered card's buttons lock: the focus goes on to the next waiting card, else the composer.
  const respond = useCallback(
    (id: string, decision: unknown) => {
      landFocus(() => [nextApprovalControl(id), composerBox()], actions.respond(id, decision));
    },
    [actions],
  );
  const undoTurn = useCallback((turn: string) => actions.undo(turn), [actions]);
  const canUndo = caps.rewind === true && !ended && !offline;
  // "Review" on an edits row points the details panel at the chat's branch, opening it over a
  // narrow view.
  const reviewWorkspace = str(meta?.workspace_path);
  const reviewBranch = str(meta?.branch) || null;
  const [reviewRequest, setReviewRequest] = useState<ReviewRequest | null>(null);
  const openReview = useCallback(() => {
    setReviewRequest((r) => ({ nonce: (r?.nonce ?? 0) + 1, branch: reviewBranch, workspacePath: reviewWorkspace }));
    if (!wide && !overlayOpen) sidePanelOverlay.toggle();
  }, [reviewBranch, reviewWorkspace, wide, overlayOpen]);
  // The message rows' actions; "Reply" addresses the composer's next message to the sender.
  const composer = useRef<ComposerHandle | null>(null);
  const canMessage = !offline && !ended && blockedBy === null;
  const messageActions = useMemo((): MessageRowActions | null => {
    if (!canMessage) return null;
    const m = actions.messages;
    return {
      reply: (e) => {
        const to = replyTarget(e);
        if (to) composer.current?.setDestination({ ...to, request: null });
      },
      retry: (e, receipt) => m.retry(e, receipt),
      sendCopy: (e) => m.sendCopy(e),
      check: (e) => m.check(e),
    };
  }, [canMessage, actions]);
  const timeOf = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
  const chatStartMs = timeOf(meta?.created_at_ms);
  const chatEndMs = ended ? timeOf(meta?.last_activity_ms) : null;
  const ctx: RowContext = useMemo(
    () => ({
      hostId,
      respond,
      approvalState: act.approvals,
      capabilities: { persist_rules: caps.persist_rules === true, cancel_turn: caps.cancel_turn === true },
      searchKey,
      searchQuery: find.query,
      chatStartMs: chatStartMs,
      chatEndMs: chatEndMs,
      undoTurn: canUndo ? undoTurn : null,
      openReview: reviewWorkspace !== "" ? openReview : null,
      messageActions,
      childReports: facts.childReports,
    }),
    [
      hostId, respond, act.approvals, caps.persist_rules, caps.cancel_turn, searchKey, find.query, chatStartMs, chatEndMs, canUndo, undoTurn,
      reviewWorkspace, openReview, messageActions, facts.childReports,
    ],
  );

  // The find shortcut of the page, and the find target: scrolled to the top (96 px below it),
  // then its occurrence highlighted once the row is drawn.
  const showFind = find.show;
  useEffect(() => {
    const f = () => showFind();
    window.addEventListener(findEventName, f);
    return () => window.removeEventListener(findEventName, f);
  }, [showFind]);
  const scroller = useRef<HTMLDivElement | null>(null);
  // A jump to a found row draws the rows it lands on at once: they are neither shown plainly
  // first nor drawn again when the worker's tree comes (that would also undo the match's mark).
  const jumping = useRef(false);
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const target = find.target;
  const targetOccurrence = target?.occurrence ?? 0;
  const findQuery = find.query;
  useEffect(() => {
    if (searchKey === null) {
      clearFindHighlight();
      return;
    }
    const at = rowsRef.current.findIndex((r) => r.key === searchKey);
    if (at < 0) return;
    leaveEnd();
    revealList();
    jumping.current = true;
    list.current?.scrollToIndex({ index: at, align: "start", offset: -96 });
    let frames = 0;
    let raf = 0;
    let undo = () => {};
    let marked: Range | null = null;
    // The row is looked for over a few frames; once marked, it is watched for about 2 s: a row
    // drawn again as its parsed tree arrives replaces the nodes the mark stood on, and the match
    // is marked again. The jump is over when the watch ends (a jump within the drawn rows scrolls
    // nothing, so the list's end of scrolling would never clear it).
    const look = () => {
      frames += 1;
      // A removed text node collapses the range onto its parent.
      if (!marked || marked.collapsed) {
        const el = scroller.current?.querySelector("[data-search-current]");
        const r = el ? occurrenceRange(el, findQuery, targetOccurrence) : null;
        if (r) {
          undo();
          // Marked again in place: the user may have scrolled on since.
          undo = showFindRange(r, marked === null);
          marked = r;
        }
      }
      if (frames < (marked ? 120 : 10)) raf = requestAnimationFrame(look);
      else jumping.current = false;
    };
    raf = requestAnimationFrame(look);
    return () => {
      cancelAnimationFrame(raf);
      jumping.current = false;
      undo();
    };
  }, [searchKey, targetOccurrence, findQuery, leaveEnd, revealList]);

  // Height estimates of the rows for the column width of the first render with rows. The list
  // reads them only when it mounts (it measures rows from then on, rows put in front included),
  // so they are made once for each mounted list, not again at every change of the rows.
  const estimates = useRef<{ width: number; byKey: Map<string, number> } | null>(null);
  const listEstimates = useRef<number[] | undefined>(undefined);
  if (rows.length === 0) listEstimates.current = undefined;
  else if (listEstimates.current === undefined) {
    estimates.current ??= { width: columnWidth(scroller.current?.clientWidth ?? window.innerWidth), byKey: new Map() };
    const { width, byKey } = estimates.current;
    const metrics = markdownMetrics();
    listEstimates.current = rows.map((r, i) => {
      let h = byKey.get(r.key);
      if (h === undefined) {
        h = Math.round(rowHeight(r, width, metrics)) + rowGap(r, rows[i + 1]);
        byKey.set(r.key, h);
      }
      return h;
    });
  }
  const heightEstimates = listEstimates.current;
  const ahead = drawingAhead
    ? rowsFilling(rows, (r) => estimates.current?.byKey.get(r.key), scroller.current?.clientHeight ?? window.innerHeight)
    : null;

  // The pinned request's candidates; the strip tracks which one is pinned itself.
  const candidates = usePinCandidates(listRows, view.timeline.entryList);
  const firstDrawn = useRef(0);
  const repinRef = useRef<() => void>(() => {});

  const banner = blockedBy
    ? (
      <div className="cx-chat-banner" data-tone="error" role="alert">
        {`This gateway is incompatible (${comparisonText(blockedBy)}). Sessions are blocked.`}
        <FixPanel host={hostId} record={blockedBy} />
      </div>
    )
    : (
      <ChatBanner
        hostId={hostId}
        sessionId={sessionId}
        offline={offline}
        attachError={view.connectError}
        cachedAtMs={view.cachedAtMs}
        lastLiveMs={view.lastLiveMs}
        detachedReason={view.detachedReason}
        gone={ended}
        stoppedReason={view.timeline.stopped}
        agentName={agentName}
      />
    );

  // The list's callbacks stay the same across renders: a new one makes the list draw its rows
  // again. A row is drawn with the context and find target of the render that made `item`; the
  // rows themselves are read when the list asks (it asks again whenever they change).
  const item = useCallback(
    (i: number, row: TranscriptRow) => {
      const at = i - firstIndex.current;
      return (
        <div
          className="cx-row"
          data-row-kind={rowKind(row)}
          data-row-key={row.key}
          data-search-current={row.key === searchKey ? "" : undefined}
          style={{ paddingBottom: rowGap(row, rowsRef.current[at + 1]) }}
        >
          <TranscriptRowView row={row} ctx={ctx} />
        </div>
      );
    },
    [ctx, searchKey],
  );
  const listScrolling = useCallback((on: boolean) => {
    if (!on) jumping.current = false;
    markdownListScrolling(on && !jumping.current);
  }, []);
  const setScroller = useCallback((el: HTMLElement | Window | null) => setListEl(el instanceof HTMLElement ? el : null), [setListEl]);
  const drawNear = useCallback(
    (r: { startIndex: number; endIndex: number }) => {
      firstDrawn.current = r.startIndex - firstIndex.current;
      repinRef.current();
      drawMarkdownAhead(textsNear(rowsRef.current, r.startIndex - firstIndex.current, r.endIndex - firstIndex.current, parseReach), prewarmReach * 2);
    },
    [],
  );

  const limitActions = {
    onContinue: (on: boolean) => actions.setLimitContinue(on),
    onContinueOn:
      offline || ended
        ? null
        : (account: string) => sessionApi.switchAccount(hostId, sessionId, account),
  };
  useHandOnChatLimit(`${hostId}:${sessionId}`, limitWait, limitActions);

  return (
    <section className="cx-screen cx-chat" aria-label="Chat" data-chat={`${hostId}:${sessionId}`} ref={setSectionEl}>
      <ChatHeader
        title={title}
        canRename={!offline && !ended}
        onRename={(t) => void actions.rename(t)}
        menu={menu}
        agentName={agentName}
        branch={str(meta?.branch) || null}
        usage={isObj(usage) ? usage : null}
        parent={parentChip}
        limit={limitWait}
        onLimitContinue={limitActions.onContinue}
        onContinueOn={limitActions.onContinueOn}
        narrow={narrow}
        issue={linked ? { issue: linked, live } : null}
        iconButtons={(terminalAvailable ? 1 : 0) + (wide ? 0 : 1) + (editorChoice.current && workspacePath !== "" ? 1 : 0)}
        right={
          <>
            {editorControl(editorFlow, narrow, "editor-problem")}
            {terminalAvailable ? (
              <IconButton
                label={drawer.open ? "Hide terminal" : "Show terminal"}
                title={`${drawer.open ? "Hide terminal" : "Terminal"} (${terminalToggleLabel(platform().mac)})`}
                aria-pressed={drawer.open}
                onClick={() => setDrawer({ ...drawer, open: !drawer.open })}
              >
                <IconTerminal />
              </IconButton>
            ) : null}
            {wide ? null : (
              <IconButton
                label={overlayOpen ? "Hide chat details" : "Show chat details"}
                title={overlayOpen ? "Hide chat details" : "Chat details"}
                aria-pressed={overlayOpen}
                data-side-panel-toggle=""
                onClick={() => sidePanelOverlay.toggle()}
              >
                <IconPanelRight />
                {panelLive && !overlayOpen ? <span className="cx-live-dot" data-live-dot="" aria-hidden="true" /> : null}
              </IconButton>
            )}
          </>
        }
      />
      {act.deleteConfirm.open ? (
        <Confirm
          title={deleteTitle(shownTitle(title))}
          lines={[{ text: deleteBody }]}
          error={act.deleteConfirm.error}
          action="Delete"
          busy={act.deleteConfirm.deleting}
          busyAction="Deleting…"
          danger
          onConfirm={() => void actions.confirmDelete()}
          onCancel={() => actions.cancelDelete()}
        />
      ) : null}
      <div className="cx-chat-columns">
      <div className="cx-chat-main" ref={mainRef}>
      {find.open ? (
        <FindBar
          query={find.query}
          onQuery={find.setQuery}
          current={find.current}
          count={find.matches.length}
          loading={find.loading}
          onStep={find.step}
          onClose={find.close}
          focusNonce={find.focusNonce}
        />
      ) : null}
      {banner}
      {view.historyDamage !== null ? (
        <div className="cx-chat-banner" role="status">
          {view.historyDamage}
        </div>
      ) : null}
      <div className="cx-chat-body" ref={scroller}>
        {rows.length === 0 ? (
          emptyListOf(view.attach, view.lastLiveMs) === "loading" ? (
            <div className="cx-chat-empty" role="status" aria-busy="true" />
          ) : (
            <div className="cx-chat-empty">{emptyText}</div>
          )
        ) : (
          <MarkdownWaitWidth.Provider value={estimates.current?.width}>
          <Virtuoso
            ref={list}
            className="cx-chat-list"
            data-veiled={followEnd.revealed ? undefined : ""}
            data={rows}
            firstItemIndex={firstIndex.current}
            increaseViewportBy={{ top: 600, bottom: 600 }}
            defaultItemHeight={heightEstimates ? undefined : 56}
            heightEstimates={heightEstimates}
            computeItemKey={rowKey}
            totalListHeightChanged={followEnd.sizeChanged}
            rangeChanged={drawNear}
            scrollerRef={setScroller}
            isScrolling={listScrolling}
            /* Rows are measured in the resize observer, right after the layout that sized them:
               put off to the next animation frame, reading their sizes laid out again what
               that frame's scroll had just drawn. */
            skipAnimationFrameInResizeObserver
            itemContent={item}
            itemsRendered={onItemsRendered}
            components={olderLeft && pagingStarted ? olderLeftComponents : allLoadedComponents}
          />
          {ahead ? (
            <div className="cx-chat-ahead" inert>
              {ahead.map((r, k) => (
                <Fragment key={r.key}>{item(firstIndex.current + rows.length - ahead.length + k, r)}</Fragment>
              ))}
              <ToastRoom />
            </div>
          ) : null}
          </MarkdownWaitWidth.Provider>
        )}
        <PinnedRequest listEl={listEl} rows={rows} candidates={candidates} firstDrawn={firstDrawn} repinRef={repinRef} />
        {followEnd.away && rows.length > 0 ? (
          <button
            type="button"
            className="cx-chat-jump"
            onClick={() => {
              followEnd.follow();
              list.current?.scrollToIndex({ index: "LAST", align: "end", behavior: "smooth" });
            }}
          >
            <IconArrowDown size={14} />
            Jump to latest
          </button>
        ) : null}
      </div>
      {act.promptError ? (
        <div className="cx-chat-prompt-error" role="alert">
          {act.promptError}
        </div>
      ) : null}
      {view.timeline.receptionPaused === true && !offline && !ended ? (
        <ReceptionPaused resuming={act.resuming} onResume={() => void actions.resumeReception()} />
      ) : null}
      <Composer
        key={drawerKey}
        hostId={hostId}
        sessionId={sessionId}
        workspacePath={str(meta?.workspace_path)}
        commands={commands}
        commandsBetweenTurns={caps.commands_between_turns === true}
        modelControl={modelControl}
        draftKey={drawerKey}
        running={busy && !offline}
        canSteer={caps.steer === true}
        sendOnEnter={settings.sendOnEnter}
        disabled={ended || offline || blockedBy !== null}
        sending={act.sending}
        stopping={act.stopping}
        agentName={agentName}
        approvalMode={approvalMode}
        onSetApprovalMode={(m) => void actions.setApprovalMode(m)}
        accessDetail={accessDetail(waitingApprovals(view.timeline))}
        autoFocus
        onSend={(parts, mentions, to) =>
          actions.send(parts, mentions, to ? { handle: to.handle, title: to.title, ...(to.reply_to ? { replyTo: to.reply_to } : {}), ...(to.request ? { requestId: to.request.id } : {}) } : null)
        }
        onInterrupt={() => {
          // "Stop" locks while the turn stops, then gives way to sending: the composer takes the focus.
          landFocus(() => [composerBox()], actions.stop());
        }}
        handle={composer}
      />
      {terminalAvailable && drawer.open ? (
        <div className="cx-chat-drawer" data-maximized={drawer.maximized ? "" : undefined} style={drawer.maximized ? undefined : { height: drawerHeight }}>
          {drawer.maximized ? null : (
            <div
              className="cx-chat-drawer-resize"
              role="separator"
              aria-label="Resize terminal"
              aria-orientation="horizontal"
              onPointerDown={resizeDrawer}
              onDoubleClick={() => chatTerminalHeight.reset()}
            />
          )}
          <LazyTerminalView
            hostId={hostId}
            chat={sessionId}
            label="Terminal"
            chord="focus"
            onClose={() => setDrawer({ open: false, maximized: false })}
            actions={
              <>
                <IconButton
                  label={drawer.maximized ? "Restore terminal" : "Maximize terminal"}
                  title={`${drawer.maximized ? "Restore" : "Maximize"} (${terminalMaximizeLabel(platform().mac)})`}
                  onClick={() => setDrawer({ ...drawer, maximized: !drawer.maximized })}
                >
                  <IconTerminal size={14} />
                </IconButton>
                <IconButton label="Hide terminal" title={`Hide (${terminalToggleLabel(platform().mac)})`} onClick={() => setDrawer({ open: false, maximized: false })}>
                  <IconArrowDown size={14} />
                </IconButton>
              </>
            }
          />
        </div>
      ) : null}
      </div>
      {platform().otherDesktopShell ? (
        <Suspense fallback={null}>
          <PreviewPanel hostId={hostId} sessionId={sessionId} draftKey={drawerKey} composer={composer} />
        </Suspense>
      ) : null}
      {wide || overlayOpen ? (
        <DetailsPanel
          hostId={hostId}
          sessionId={sessionId}
          workspacePath={str(meta?.workspace_path)}
          branch={str(meta?.branch) || null}
          running={running}
          ended={ended}
          editCount={facts.finishedFileChanges}
          folderCount={facts.workingDirectories}
          entries={view.timeline.entries}
          tasks={facts.tasks}
          meta={meta}
          usage={usage}
          goal={goal}
          canSetGoal={caps.set_goal === true}
          clearingGoal={act.clearingGoal}
          onClearGoal={caps.set_goal === true && !ended && !offline ? () => void actions.clearGoal() : null}
          children={childChats}
          overlay={!wide}
          width={panelWidth}
          editor={editorControl(panelEditorFlow, false, "editor-problem-panel")}
          issue={linked ? { key: linked.key, label: live?.label ?? "", url: linked.url } : null}
          reviewRequest={reviewRequest}
        />
      ) : null}
      </div>
    </section>
  );
}
