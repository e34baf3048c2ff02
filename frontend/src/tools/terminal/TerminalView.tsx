// The terminal view: one shell on a machine's gateway in a terminal emulator. Loaded on demand
// as its own chunk. The gateway keeps the shell when the view goes; reopening re-attaches and
// the native side replays the screen (restore, then ready).
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { Terminal, type ITheme } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import "@xterm/xterm/css/xterm.css";
import { platform } from "../../bridge/platform";
import { errorText } from "../../gateway/model/errors";
import { pendingCommandStore, takePendingCommand } from "../../navigation/store";
import { overlayOpen } from "../../shortcuts/bind";
import { closeTerminalChord } from "../../shortcuts/model/table";
import { IconButton, TextButton } from "../../ui/buttons";
import { layerOpen } from "../../ui/model/openLayer";
import { IconStop } from "../../theme/icons";
import { applyCtrlLatch, barKeySequence, endMessage } from "./model/keys";
import { KeyBar } from "./KeyBar";
import { openTerminal, type TerminalSession } from "./session";
import { queryKeys } from "../../gateway/keys";

export interface TerminalViewProps {
  hostId: string;
  chat: string | null;
  cwd?: string | null;
  label?: string;
  actions?: ReactNode;
  onClose: () => void;
  chord?: "window" | "focus";
  /** Receives the action that ends the shell while it can be ended, else null. */
  publishEnd?: (end: (() => void) | null) => void;
}

type ViewState =
  | { kind: "connecting" }
  | { kind: "open" }
  | { kind: "ended"; reconnect: boolean; message: string }
  | { kind: "failed"; message: string };

const fontSize = 12.5;

function cssVar(name: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

function readTheme(): ITheme {
  const v = cssVar;
  return {
    background: v("--cx-term-bg"),
    cursorAccent: v("--cx-term-bg"),
    foreground: v("--cx-text"),
    cursor: v("--cx-text"),
    selectionBackground: v("--cx-blue-tint"),
    black: v("--cx-term-black"),
    red: v("--cx-red"),
    brightRed: v("--cx-red"),
    green: v("--cx-green"),
    brightGreen: v("--cx-green"),
    yellow: v("--cx-yellow"),
    brightYellow: v("--cx-yellow"),
    blue: v("--cx-blue"),
    brightBlue: v("--cx-blue"),
    magenta: v("--cx-syn-keyword"),
    brightMagenta: v("--cx-syn-keyword"),
    cyan: v("--cx-term-cyan"),
    brightCyan: v("--cx-term-cyan"),
    white: v("--cx-term-white"),
    brightBlack: v("--cx-term-bright-black"),
    brightWhite: v("--cx-term-bright-white"),
  };
}

export default function TerminalView({ hostId, chat, cwd = null, label, actions, onClose, chord = "window", publishEnd }: TerminalViewProps) {
  const queryClient = useQueryClient();
  const [state, setState] = useState<ViewState>({ kind: "connecting" });
  const [ending, setEnding] = useState(false);
  const [endError, setEndError] = useState<string | null>(null);
  const [retry, setRetry] = useState(0);
  const [latched, setLatchedState] = useState(false);
  const latchRef = useRef(false);
  const boxRef = useRef<HTMLDivElement>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const sessionRef = useRef<TerminalSession | null>(null);
  const termRef = useRef<Terminal | null>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const pendingMode = chat === null && cwd === null;
  const p = platform();

  const setLatched = useCallback((on: boolean) => {
    latchRef.current = on;
    setLatchedState(on);
  }, []);

  useEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    let disposed = false;
    let restoring = true;
    let ended = false;
    let typedPending = false;
    let frame = 0;
    let resizeObserver: ResizeObserver | null = null;
    let stopPending: (() => void) | null = null;
    setState({ kind: "connecting" });
    setEnding(false);
    setEndError(null);
    setLatched(false);

    const family = cssVar("--cx-font-mono") || "monospace";
    const term = new Terminal({
      fontFamily: family,
      fontSize,
      lineHeight: 1.35,
      cursorBlink: true,
      cursorStyle: "bar",
      cursorWidth: 2,
      scrollback: 5000,
      macOptionIsMeta: p.mac,
      theme: readTheme(),
      allowProposedApi: false,
    });
    termRef.current = term;
    const fit = new FitAddon();
    term.loadAddon(fit);
    const themeWatch = new MutationObserver(() => {
      term.options.theme = readTheme();
    });
    themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });

    const safeFit = () => {
      try {
        fit.fit();
      } catch {
        /* the container is not laid out (hidden): the next size change fits again */
      }
    };
    const scheduleFit = () => {
      if (frame !== 0) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        if (!restoring && !disposed) safeFit();
      });
    };

    const typePending = (session: TerminalSession) => {
      const command = takePendingCommand(hostId);
      if (command === undefined || command === "") return;
      session.write(`${command}\r`);
      typedPending = true;
    };

    term.attachCustomKeyEventHandler((e) => {
      if (e.type === "keydown" && e.ctrlKey && e.shiftKey && e.code === "KeyC") {
        const selection = term.getSelection();
        if (selection !== "") void navigator.clipboard?.writeText(selection).catch(() => {});
        return false;
      }
      return true;
    });
    term.onData((data) => {
      if (restoring) return;
      let out = data;
      if (latchRef.current) {
        const t = applyCtrlLatch(data);
        out = t.data;
        if (t.release) setLatched(false);
      }
      sessionRef.current?.write(out);
    });
    term.onResize(({ cols, rows }) => {
      if (!restoring) sessionRef.current?.resize(cols, rows);
    });

    void (async () => {
      try {
        await document.fonts.load(`${fontSize}px ${family}`);
      } catch {
        /* the emulator measures the fallback font */
      }
      if (disposed) return;
      term.open(box);
      safeFit();
      resizeObserver = new ResizeObserver(scheduleFit);
      resizeObserver.observe(box);
      window.visualViewport?.addEventListener("resize", scheduleFit);
      try {
        const session = await openTerminal({
          hostId,
          chat,
          cwd,
          cols: term.cols,
          rows: term.rows,
          // The channel may speak before the open answers, also after this view went (then
          // the handle is closed once the answer comes): a view that went drops what it hears,
          // so an old shell's exit does not close the view that took its place.
          callbacks: {
            onBytes: (bytes) => {
              if (!disposed) term.write(bytes);
            },
            onEnd: (end) => {
              if (disposed) return;
              ended = true;
              sessionRef.current = null;
              setEnding(false);
              const outcome = endMessage(end);
              if (outcome === null) onCloseRef.current();
              else setState({ kind: "ended", ...outcome });
            },
            onControl: (control) => {
              if (disposed) return;
              if (control.type === "restore") {
                restoring = true;
                term.resize(control.cols, control.rows);
                return;
              }
              term.write("", () => {
                if (disposed) return;
                restoring = false;
                safeFit();
                sessionRef.current?.resize(term.cols, term.rows);
              });
            },
          },
        });
        if (disposed || ended) {
          session.close();
          return;
        }
        sessionRef.current = session;
        if (!restoring) session.resize(term.cols, term.rows);
        setState({ kind: "open" });
        // A menu or popover opened while the shell was on its way keeps the focus.
        if (!layerOpen()) term.focus();
        if (pendingMode) {
          typePending(session);
          stopPending = pendingCommandStore.subscribe((s) => {
            if (s.byHost[hostId] !== undefined && sessionRef.current) typePending(sessionRef.current);
          });
        }
      } catch (err) {
        if (!disposed) setState({ kind: "failed", message: errorText(err) });
      }
    })();

    const stopKeys = (e: KeyboardEvent) => {
      if (e.ctrlKey && !e.metaKey) e.stopPropagation();
    };
    const root = rootRef.current;
    root?.addEventListener("keydown", stopKeys);

    return () => {
      disposed = true;
      stopPending?.();
      root?.removeEventListener("keydown", stopKeys);
      resizeObserver?.disconnect();
      window.visualViewport?.removeEventListener("resize", scheduleFit);
      themeWatch.disconnect();
      if (frame !== 0) cancelAnimationFrame(frame);
      sessionRef.current?.close();
      sessionRef.current = null;
      termRef.current = null;
      term.dispose();
      if (typedPending) {
        void queryClient.invalidateQueries({ queryKey: queryKeys.issueStatus() });
        void queryClient.invalidateQueries({ queryKey: queryKeys.issueList() });
      }
    };
  }, [hostId, chat, cwd, pendingMode, retry, p.mac, queryClient, setLatched]);

  // The close chord, ahead of the page's own shortcuts.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!closeTerminalChord(e, p.mac) || overlayOpen()) return;
      if (chord === "focus" && !rootRef.current?.contains(document.activeElement)) return;
      e.preventDefault();
      e.stopPropagation();
      onCloseRef.current();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [chord, p.mac]);

  const end = useCallback(() => {
    const session = sessionRef.current;
    if (!session) return;
    setEnding(true);
    setEndError(null);
    session.end().catch((err: unknown) => {
      if (sessionRef.current !== session) return;
      setEnding(false);
      setEndError(errorText(err));
    });
  }, []);

  useEffect(() => {
    if (!publishEnd) return;
    publishEnd(state.kind === "open" && !ending ? end : null);
  }, [publishEnd, state.kind, ending, end]);
  useEffect(() => () => publishEnd?.(null), [publishEnd]);

  const status =
    endError ??
    (state.kind === "connecting"
      ? "Connecting…"
      : state.kind === "open"
        ? ending
          ? "Ending…"
          : null
        : state.message);
  const statusRed = endError !== null || state.kind === "ended" || state.kind === "failed";
  const showHeader = !publishEnd || status !== null || label !== undefined || actions !== undefined;

  return (
    <div className="cx-term" ref={rootRef} data-term-state={state.kind}>
      {showHeader ? (
        <div className="cx-term-head">
          {label ? <span className="cx-term-label">{label}</span> : null}
          {status !== null ? (
            <span className="cx-term-status" data-tone={statusRed ? "red" : undefined} role="status">
              {status}
            </span>
          ) : null}
          {state.kind === "ended" ? (
            <TextButton size={24} onClick={() => setRetry((n) => n + 1)}>
              {state.reconnect ? "Reconnect" : "New shell"}
            </TextButton>
          ) : null}
          {state.kind === "failed" ? (
            <TextButton size={24} onClick={() => setRetry((n) => n + 1)}>
              Try again
            </TextButton>
          ) : null}
          <span className="cx-term-actions">
            {state.kind === "open" && !publishEnd ? (
              <IconButton label="End shell" title="End shell" disabled={ending} onClick={end}>
                <IconStop size={14} />
              </IconButton>
            ) : null}
            {actions}
          </span>
        </div>
      ) : null}
      <div className="cx-term-box" ref={boxRef} />
      {state.kind === "open" && p.noHover ? (
        <KeyBar
          latched={latched}
          onLatch={() => setLatched(!latchRef.current)}
          onKey={(key) => {
            const term = termRef.current;
            const seq = barKeySequence(key, { latched: latchRef.current, appCursor: term?.modes.applicationCursorKeysMode ?? false });
            setLatched(false);
            sessionRef.current?.write(seq);
          }}
        />
      ) : null}
    </div>
  );
}
