// One row of a chat's transcript: the user's message, the agent's answer, the rail rows of
// work (activity groups, edits, "Worked for", the working line) and single detail rows.
// Every text from the gateway or the agent is drawn as text.
import { referenceChip } from "./ReferenceChip";
import { memo, useEffect, useState, type ReactNode } from "react";
import { duration, relativeTime } from "../../../machines/model";
import { watchTheme } from "../../../navigation/theme";
import { IconChevronRight, IconFile } from "../../../theme/icons";
import { DiffDialog } from "../../../tools/diff";
import { blockSearchText, occurrences } from "../../model/blockText";
import type { ActivityBlock, DetailBlock, EditsBlock } from "../../model/blocks";
import { isObj } from "../../model/json";
import { ApprovalCard } from "../approvals/ApprovalCard";
import { ImageThumb } from "../images/images";
import { Markdown } from "../markdown/Markdown";
import { ansiSegments, hasEscape } from "../model/ansi";
import { msToNextSecond, sentTooltip } from "../model/rowTexts";
import { durationText } from "../../model/blockText";
import { parseApprovalRequest, type ApprovalResponse } from "../model/approval";
import { prettyJson, summarizeInput } from "../model/inputSummary";
import { detailView, type DetailView, type ElapsedRow, type TranscriptRow as Row } from "../model/rows";
import { imageDataUrl, webAddress } from "../model/urls";
import { splitLinks } from "../model/userLinks";
import { groupedCount } from "../model/format";
import { ChildCard } from "../../collab/ChildCard";
import { MessageRow, type MessageRowActions } from "../../collab/MessageRow";
import type { ChildReport } from "../../model/facts";
import { collabTarget } from "../../model/collab";
import { useKnownTarget } from "../../useCollabLookup";
import { Confirm } from "../../../ui/Confirm";
import { VisibleText } from "../../../ui/VisibleText";
import { WebLink } from "../WebLink";
import { showBidiControls } from "../../../ui/model/bidi";

export interface RowContext {
  /** The machine of the open chat. */
  hostId: string;
  respond(approvalId: string, decision: ApprovalResponse): void;
  approvalState: Record<string, { busy: boolean; error: string | null }>;
  capabilities: { persist_rules?: boolean; cancel_turn?: boolean };
  /** The key of the block holding the current find match. */
  searchKey: string | null;
  /** The find query while find is open. */
  searchQuery: string;
  /** When the chat started, and when it ended (null while it goes on), for the "Session" time. */
  chatStartMs: number | null;
  chatEndMs: number | null;
  /** Takes the chat back to before a turn (the session's `rewind`); null when it cannot. Resolves true once done. */
  undoTurn: ((turn: string) => Promise<boolean>) | null;
  /** Opens the chat's changes for review in its details panel; null when the view cannot. */
  openReview: (() => void) | null;
  /** Reply, retry, copy and check of messages between chats; null while the chat cannot send. */
  messageActions: MessageRowActions | null;
  /** What the chats this one messages last reported, by chat id (for the child-chat cards). */
  childReports: ReadonlyMap<string, ChildReport>;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

function currentTheme(): "light" | "dark" {
  return typeof document !== "undefined" && document.documentElement.getAttribute("data-theme") === "dark" ? "dark" : "light";
}

function useTheme(): "light" | "dark" {
  const [t, setT] = useState(currentTheme);
  useEffect(() => watchTheme(setT), []);
  return t;
}

/** Output with terminal colours decoded into styled runs; plain text otherwise. */
function TerminalText({ text }: { text: string }) {
  const theme = useTheme();
  if (!hasEscape(text)) return <pre className="cx-row-output">{text}</pre>;
  return (
    <pre className="cx-row-output">
      {ansiSegments(text, theme).map((s, i) => (
        <span
          key={i}
          style={{
            color: s.color ?? undefined,
            fontWeight: s.bold ? 600 : undefined,
            opacity: s.dim ? 0.7 : undefined,
            fontStyle: s.italic ? "italic" : undefined,
            textDecoration: [s.underline ? "underline" : "", s.strike ? "line-through" : ""].filter(Boolean).join(" ") || undefined,
          }}
        >
          {s.text}
        </span>
      ))}
    </pre>
  );
}

export function TextWithLinks({ text }: { text: string }) {
  return (
    <>
      {splitLinks(text).map((p, i) =>
        p.kind === "link" ? (
          <WebLink key={i} url={p.text} className="cx-link">
            {p.text}
          </WebLink>
        ) : (
          <span key={i}>{p.text}</span>
        ),
      )}
    </>
  );
}

export function FileChip({ path, workspace }: { path: string; workspace: string }) {
  const parts = path.split("/");
  const base = parts.pop() ?? path;
  const dir = parts.join("/");
  return (
    <span className="cx-ref-chip" title={showBidiControls(workspace ? `${workspace}/${path}` : path)}>
      <IconFile size={12} />
      <span><VisibleText text={base} /></span>
      {dir ? <span className="cx-ref-dim"><VisibleText text={dir} /></span> : null}
    </span>
  );
}

/** Message parts other than text: references and images. */
function Parts({ content, text }: { content: readonly unknown[]; text: (t: string, i: number) => ReactNode }) {
  return (
    <>
      {content.map((part, i) => {
        if (!isObj(part)) return null;
        switch (part.type) {
          case "text":
            return str(part.text).trim() === "" ? null : text(str(part.text), i);
          case "file_reference":
            return <FileChip key={i} path={str(part.path)} workspace={str(part.workspace_path)} />;
          case "image": {
            const src = imageDataUrl(str(part.media_type), str(part.base64));
            return src ? <ImageThumb key={i} src={src} caption="attachment" /> : null;
          }
          default:
            return referenceChip(part, i);
        }
      })}
    </>
  );
}

function UserRow({ content, sentAtMs, ctx }: { content: readonly unknown[]; sentAtMs: number | undefined; ctx: RowContext }) {
  // The tooltip is worked out while the pointer is over the bubble, and read again each minute.
  const [hoverAt, setHoverAt] = useState<number | null>(null);
  const hovering = hoverAt !== null;
  useEffect(() => {
    if (!hovering) return;
    const t = setInterval(() => setHoverAt(Date.now()), 60_000);
    return () => clearInterval(t);
  }, [hovering]);
  const title = hoverAt !== null && sentAtMs !== undefined
    ? sentTooltip(relativeTime(sentAtMs, hoverAt), hoverAt, ctx.chatStartMs, ctx.chatEndMs)
    : undefined;
  return (
    <div className="cx-row-user">
      <div className="cx-user-bubble" data-user-bubble="" title={title} onPointerEnter={() => setHoverAt(Date.now())} onPointerLeave={() => setHoverAt(null)}>
        <Parts
          content={content}
          text={(t, i) => (
            <div key={i} className="cx-user-text">
              <TextWithLinks text={t} />
            </div>
          )}
        />
      </div>
    </div>
  );
}

function AgentRow({ content, streaming }: { content: readonly unknown[]; streaming: boolean }) {
  return (
    <div className="cx-row-agent" data-streaming={streaming ? "" : undefined}>
      <Parts content={content} text={(t, i) => <Markdown key={i} text={t} streaming={streaming} />} />
    </div>
  );
}

function ToolBody({ input, output }: { input: unknown; output: string }) {
  const summary = summarizeInput(input);
  const [raw, setRaw] = useState(summary === null);
  return (
    <div className="cx-row-tool">
      {raw ? (
        <pre className="cx-row-output">{[prettyJson(input ?? null), output].filter((s) => s !== "").join("\n")}</pre>
      ) : (
        <>
          <dl className="cx-row-summary">
            {summary?.entries.map((e) => (
              <div key={e.key}>
                <dt>{e.key}</dt>
                <dd><VisibleText text={e.value} /></dd>
              </div>
            ))}
            {summary && summary.more > 0 ? <div className="cx-ref-dim">{`${summary.more} more`}</div> : null}
          </dl>
          {output ? <TerminalText text={output} /> : null}
        </>
      )}
      {summary ? (
        <button type="button" className="cx-row-toggle" onClick={() => setRaw(!raw)}>
          {raw ? "Show summary" : "Show raw"}
        </button>
      ) : null}
    </div>
  );
}

function Body({ body }: { body: NonNullable<DetailView["body"]> }) {
  switch (body.kind) {
    case "text":
      return <pre className="cx-row-text">{body.text}</pre>;
    case "output":
      return <TerminalText text={body.text} />;
    case "tool":
      return <ToolBody input={body.input} output={body.output} />;
    case "links":
      return (
        <ul className="cx-row-list">
          {body.links.map((l, i) => {
            // Only a web address becomes a link; anything else is its title as text.
            const url = webAddress(l.url);
            return (
              <li key={i}>
                {url ? (
                  <WebLink url={url} className="cx-link">
                    {l.title || url}
                  </WebLink>
                ) : (
                  <span title="Not an http(s) link — rendered as text">{l.title || l.url}</span>
                )}
              </li>
            );
          })}
        </ul>
      );
    case "todos":
      return (
        <ul className="cx-row-list">
          {body.items.map((t, i) => (
            <li key={i} className={t.done ? "cx-todo-done" : undefined}>
              {t.text}
            </li>
          ))}
        </ul>
      );
    case "steps":
      return (
        <ol className="cx-row-list">
          {body.steps.map((s, i) => (
            <li key={i}>{s}</li>
          ))}
        </ol>
      );
    case "raw":
      return <pre className="cx-row-output">{prettyJson(body.value)}</pre>;
    case "approval":
      return null;
  }
}

/** A detail holding the find target opens (inside a group: the details that hold the query). */
function isFound(block: DetailBlock, ctx: RowContext, groupKey: string | null): boolean {
  if (ctx.searchKey === block.key) return true;
  return groupKey !== null && ctx.searchKey === groupKey && occurrences(blockSearchText(block), ctx.searchQuery).length > 0;
}

function DetailLine({ block, ctx, rail, groupKey = null }: { block: DetailBlock; ctx: RowContext; rail: boolean; groupKey?: string | null }) {
  const e = block.entry;
  const target = useKnownTarget(e.kind === "item" ? collabTarget(e.payload) : undefined);
  const v = detailView(e, target ? () => target : undefined);
  const found = isFound(block, ctx, groupKey);
  const [open, setOpen] = useState(found);
  const [wasFound, setWasFound] = useState(found);
  if (found !== wasFound) {
    setWasFound(found);
    if (found) setOpen(true);
  }
  if (!v) return null;
  if (v.block) {
    return (
      <div className={`cx-row-block cx-row-${v.block}`} role={v.block === "error" ? "alert" : undefined}>
        {v.head}
      </div>
    );
  }
  const head = (
    <>
      <span className={v.mono ? "cx-row-head-text cx-mono" : "cx-row-head-text"}><VisibleText text={v.head} /></span>
      {v.sub ? <span className="cx-row-sub"><VisibleText text={v.sub} /></span> : null}
    </>
  );
  return (
    <div className="cx-row-detail" data-rail={rail ? "" : undefined} data-tone={v.tone}>
      <span className="cx-rail-dot" aria-hidden="true" />
      {v.body ? (
        <button type="button" className="cx-row-head" aria-expanded={open} onClick={() => setOpen(!open)}>
          <IconChevronRight size={12} className="cx-row-chevron" />
          {head}
        </button>
      ) : (
        <div className="cx-row-head">{head}</div>
      )}
      {open && v.body ? (
        <div className="cx-row-body">
          {v.body.kind === "approval" ? <ApprovalDetail block={block} ctx={ctx} readOnly /> : <Body body={v.body} />}
        </div>
      ) : null}
    </div>
  );
}

/** An approval's card: live on its own row, read-only inside a group of details. */
function ApprovalDetail({ block, ctx, readOnly = false }: { block: DetailBlock; ctx: RowContext; readOnly?: boolean }) {
  const e = block.entry;
  if (e.kind !== "approval") return null;
  const req = parseApprovalRequest(e.request);
  if (!req) return null;
  const st = ctx.approvalState[req.id];
  return (
    <ApprovalCard
      request={req}
      resolution={e.resolution ?? null}
      readOnly={readOnly}
      capabilities={ctx.capabilities}
      busy={st?.busy ?? false}
      error={st?.error ?? null}
      onRespond={(r) => ctx.respond(req.id, r)}
    />
  );
}

function ActivityRow({ block, ctx }: { block: ActivityBlock; ctx: RowContext }) {
  return (
    <div className="cx-row-activity" title={block.label}>
      {block.details.map((d) => (
        <DetailLine key={d.key} block={d} ctx={ctx} rail groupKey={block.key} />
      ))}
    </div>
  );
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** "Undo" of an edits block: asks first, then takes the chat back to before the block's turn. */
function UndoEdits({ turn, undo }: { turn: string; undo: (turn: string) => Promise<boolean> }) {
  const [state, setState] = useState<"idle" | "asking" | "undoing" | "done">("idle");
  return (
    <>
      <button type="button" className="cx-row-toggle" disabled={state === "undoing" || state === "done"} onClick={() => setState("asking")}>
        {state === "undoing" ? "Undoing…" : state === "done" ? "Undone" : "Undo"}
      </button>
      <Confirm
        open={state === "asking" || state === "undoing"}
        title="Undo these edits?"
        body="Files go back to before this turn."
        action="Undo"
        busyAction="Undoing…"
        busy={state === "undoing"}
        danger
        onConfirm={() => {
          setState("undoing");
          void undo(turn).then((ok) => setState(ok ? "done" : "idle"));
        }}
        onCancel={() => setState("idle")}
      />
    </>
  );
}

function EditsRow({ block, ctx }: { block: EditsBlock; ctx: RowContext }) {
  const [all, setAll] = useState(false);
  // The diff dialog steps through the block's files that have a diff.
  const [shown, setShown] = useState<number | null>(null);
  const withDiff = block.files.filter((f) => f.diff !== "");
  const files = all ? block.files : block.files.slice(0, 3);
  return (
    <div className="cx-row-edits" data-rail="">
      <span className="cx-rail-dot" aria-hidden="true" />
      <div className="cx-row-head">
        <span className="cx-row-head-text">{`Edited ${plural(block.files.length, "file")}`}</span>
        <span className="cx-diff-add">{`+${groupedCount(block.added)}`}</span>
        <span className="cx-diff-del">{`−${groupedCount(block.removed)}`}</span>
        {ctx.openReview ? (
          <button type="button" className="cx-row-toggle" onClick={ctx.openReview}>Review</button>
        ) : null}
        {ctx.undoTurn && block.turn ? <UndoEdits turn={block.turn} undo={ctx.undoTurn} /> : null}
      </div>
      <ul className="cx-edit-files">
        {files.map((f, i) => {
          const parts = f.path.split("/");
          const base = parts.pop() ?? f.path;
          return (
            <li key={`${f.path}\u0000${i}`}>
              <button type="button" className="cx-edit-file" disabled={f.diff === ""} onClick={() => setShown(withDiff.indexOf(f))}>
                {parts.length > 0 ? <span className="cx-ref-dim"><VisibleText text={parts.join("/")} /></span> : null}
                <span><VisibleText text={base} /></span>
                <span className="cx-diff-add">{`+${groupedCount(f.added)}`}</span>
                <span className="cx-diff-del">{`−${groupedCount(f.removed)}`}</span>
              </button>
            </li>
          );
        })}
      </ul>
      {!all && block.files.length > 3 ? (
        <button type="button" className="cx-row-toggle" onClick={() => setAll(true)}>
          {plural(block.files.length - 3, "more file")}
        </button>
      ) : null}
      {shown !== null && shown >= 0 ? (
        <DiffDialog
          files={withDiff.map((f) => ({ path: f.path, added: f.added, removed: f.removed, unified: f.diff, syntheticHunks: f.syntheticHunks }))}
          at={shown}
          onAt={setShown}
          onClose={() => setShown(null)}
        />
      ) : null}
    </div>
  );
}

/** The time a run of work took, in words; while it goes on, ticking each second from its start. */
function ElapsedLine({ row }: { row: ElapsedRow }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (row.endMs !== null) return;
    let t = 0;
    const tick = () => {
      const at = Date.now();
      setNow(at);
      t = window.setTimeout(tick, msToNextSecond(row.startMs, at));
    };
    t = window.setTimeout(tick, msToNextSecond(row.startMs, Date.now()));
    return () => clearTimeout(t);
  }, [row.startMs, row.endMs]);
  return (
    <div className="cx-row-elapsed" data-rail="">
      <span className="cx-rail-dot" aria-hidden="true" />
      <span>{durationText((row.endMs ?? now) - row.startMs)}</span>
    </div>
  );
}

export const TranscriptRowView = memo(function TranscriptRowView({ row, ctx }: { row: Row; ctx: RowContext }) {
  if (row.kind === "elapsed") return <ElapsedLine row={row} />;
  if (row.kind === "working") {
    return (
      <div className="cx-row-working" data-rail="">
        <span className="cx-rail-dot" aria-hidden="true" />
        <span className="cx-shimmer">{row.label}</span>
      </div>
    );
  }
  const b = row.block;
  switch (b.kind) {
    case "user":
      return <UserRow content={b.content} sentAtMs={b.sentAtMs} ctx={ctx} />;
    case "agent":
      return <AgentRow content={b.content} streaming={b.streaming} />;
    case "edits":
      return <EditsRow block={b} ctx={ctx} />;
    case "worked":
      return (
        <div className="cx-row-worked" data-rail="">
          <span className="cx-rail-dot" aria-hidden="true" />
          <span>{`Worked for ${duration(b.seconds * 1000)}`}</span>
        </div>
      );
    case "activity":
      return <ActivityRow block={b} ctx={ctx} />;
    case "detail":
      return b.entry.kind === "approval" ? <ApprovalDetail block={b} ctx={ctx} /> : <DetailLine block={b} ctx={ctx} rail={false} />;
    case "agent_message":
      return <MessageRow entry={b.entry} actions={ctx.messageActions} />;
    case "child":
      return <ChildCard entry={b.entry} hostId={ctx.hostId} reports={ctx.childReports} />;
  }
});
