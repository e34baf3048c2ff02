// The new chat screen: machine, folder and agent, model and effort, where the chat works,
// and the first message. Starting creates the session, opens the chat and sends the message.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { Composer, type ComposerContents } from "../../chats/composer";
import type { ComposerHandle } from "../../chats/composer";
import { composerTakesFocus, focusStillFree } from "../../chats/composer";
import { platform } from "../../bridge/platform";
import { draftAttachments, draftOf, newAttachment, replaceDraft, setDraft, setDraftAttachments } from "../../chats/composer";
import type { ModelControl } from "../../chats/composer";
import { modelLabel } from "../../chats/model";
import { joinDrafts, type ComposerMention } from "../../chats/model";
import { useSettings } from "../../ui/hooks";
import { recentProjects } from "../../chats/model";
import { startChat, useFleet } from "../../chats";
import { errorText } from "../../gateway/model/errors";
import { analyticsAgentId } from "../../machines/model";
import { recordUsageEvent } from "../../telemetry/analytics";
import type { NewPreset } from "../../navigation/model/views";
import { navigate, openOptions } from "../../navigation/store";
import { keys } from "../../storage/keys";
import { Persisted } from "../../storage/storage";
import { TitleBar } from "../../ui/TitleBar";
import { IconChevronDown, IconChevronRight, IconFolder, IconBack } from "../../theme/icons";
import { IconButton, LinkButton, TextButton } from "../../ui/buttons";
import { HealthDot } from "../../ui/indicators";
import { arrowStep, stepIndex } from "../../ui/listKeys";
import { toast } from "../../ui/toasts";
import { ErrorLine, Spinner } from "../../ui/kit";
import { connectMachine, isUsable, useMachines, type Machine } from "../../chats";
import { projectKey, rememberSetup, setupsFromBare, setupsToBare, type SetupMap } from "../model/lastSetup";
import {
  branchFromMessage, catalogPath, chosenEffort, chosenModel, composerPlaceholder, emptyCatalog, filterProjects, headingFor,
  cycleAgent, folderProblem, isBareDispatch, machineProjects, sentChoice, type Project,
} from "../model/newChat";
import { shortenPath, useFittedText } from "../../ui/fittedText";
import { FittedPath } from "../../ui/FittedPath";
import { projectName } from "../../chats/model";
import { agentForNewChat, offeringOrder, readiness as readinessOf, type RuntimeRow } from "../../machines/model";
import { useAgentsAcross } from "../../machines";
import { families } from "../../gateway/queries";
import { useAccounts, useCatalog, useProjectsLoaded, useWorktreeChoice } from "./queries";
import { fetchIssue, knownIssue, useYourIssues } from "../../integrations";
import { issueBranch, issueNote, type IssueBrief } from "../../integrations/model";
import { SignInPanel } from "../agents/SignIn";
import { handOff, measureBox, type HandOffBox } from "./handoff";
import { RecentRow } from "./Recent";
import { YourIssues } from "./YourIssues";
import { FolderBrowser } from "./FolderBrowser";
import { useKeepInView } from "./useKeepInView";
import { Dropdown, DropdownItem } from "./Dropdown";
import { isComposing } from "../../shortcuts/model/table";

const setups = new Persisted<SetupMap>({ key: keys.lastSetup, toBare: setupsToBare, fromBare: setupsFromBare });

function useDebounced<T>(value: T, ms: number): T {
  const [v, setV] = useState(value);
  useEffect(() => {
    const t = setTimeout(() => setV(value), ms);
    return () => clearTimeout(t);
  }, [value, ms]);
  return v;
}

const everyProject = 1000;
const clock = { now: () => Date.now() };

function MachinePicker({ machines, value, onChoose }: { machines: Machine[]; value: Machine | null; onChoose: (id: string) => void }) {
  const [connecting, setConnecting] = useState<string | null>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const connect = (id: string) => {
    setConnecting(id);
    connectMachine(id)
      .then(() => setErrors((e) => ({ ...e, [id]: "" })))
      .catch((err: unknown) => setErrors((e) => ({ ...e, [id]: errorText(err) })))
      .finally(() => setConnecting(null));
  };
  return (
    <div className="cx-field">
      <span className="cx-field-label">Machine</span>
      <Dropdown
        label="Machines"
        trigger={(open, toggle) => (
          <button type="button" className="cx-nc-picker" aria-label="Machine" aria-haspopup="menu" aria-expanded={open} onClick={toggle} style={{ flex: 1 }}>
            {value ? <HealthDot health={value.health} /> : null}
            <span className="cx-nc-picker-text">{value ? value.name : "Choose a machine"}</span>
            <IconChevronDown size={14} />
          </button>
        )}
      >
        {(close) => (
          <>
            {machines.map((m) => (
              <div key={m.id}>
                <DropdownItem
                  disabled={!isUsable(m)}
                  title={m.blocked ? `Can't start chats here: ${m.compatText}. The fix is in Options → Machines.` : undefined}
                  onSelect={() => {
                    onChoose(m.id);
                    close();
                  }}
                >
                  <HealthDot health={m.health} />
                  <span>{m.name}</span>
                  <span className="cx-card-tag">{m.kind === "local" ? "(local)" : "(remote)"}</span>
                  <span className="cx-menu-word">{m.health === "up" ? "connected" : m.health}</span>
                  {m.health !== "up" ? (
                    <TextButton
                      size={24}
                      onClick={(e) => {
                        e.stopPropagation();
                        connect(m.id);
                      }}
                      disabled={connecting === m.id}
                    >
                      {connecting === m.id ? <Spinner /> : "Connect"}
                    </TextButton>
                  ) : null}
                </DropdownItem>
                {errors[m.id] ? <div className="cx-error-line" style={{ padding: "0 8px 4px" }}>{errors[m.id]}</div> : null}
              </div>
            ))}
            <div className="cx-menu-sep" />
            <DropdownItem onSelect={() => openOptions("sandboxes", "add")}>Connect a machine…</DropdownItem>
          </>
        )}
      </Dropdown>
    </div>
  );
}

function FolderField({ input, value, onChange, onPick, projects, canBrowse, onBrowse }: {
  input: React.RefObject<HTMLInputElement | null>;
  value: string;
  onChange: (v: string) => void;
  onPick: (p: Project) => void;
  projects: Project[];
  canBrowse: boolean;
  onBrowse: () => void;
}) {
  const [open, setOpen] = useState(false);
  const [focused, setFocused] = useState(false);
  const [active, setActive] = useState(0);
  const shown = filterProjects(projects, value);
  const known = projects.find((p) => p.path === value.trim());
  const prefix = known ? `${known.label} · ` : "";
  // Away from the field, the label and the path shortened to the field's measured width.
  const fitted = useFittedText(input, prefix + value, (fits) => prefix + shortenPath(value, (t) => fits(prefix + t)));
  const display = !focused && value !== "" ? fitted : value;
  const onKey = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    const step = arrowStep(e.key);
    if (step !== null) {
      e.preventDefault();
      if (!open) setOpen(true);
      else if (shown.length > 0) setActive((a) => stepIndex(shown.length, a, step));
    } else if (e.key === "Enter" && open) {
      const p = shown[active];
      if (p) {
        e.preventDefault();
        onPick(p);
        setOpen(false);
      }
    } else if (e.key === "Escape") {
      setOpen(false);
    }
  };
  return (
    <div className="cx-field">
      <span className="cx-field-label">Folder</span>
      <div className="cx-form-line">
        <input
          ref={input}
          className="cx-input"
          data-mono=""
          role="combobox"
          aria-label="Folder"
          aria-expanded={open}
          aria-autocomplete="list"
          placeholder="/path/to/repo"
          spellCheck={false}
          autoComplete="off"
          value={display}
          onFocus={() => setFocused(true)}
          onBlur={() => {
            setFocused(false);
            setOpen(false);
          }}
          onChange={(e) => {
            onChange(e.target.value);
            setActive(0);
            setOpen(true);
          }}
          onKeyDown={onKey}
        />
        {canBrowse ? (
          <IconButton label="Browse folders on this machine" title="Browse folders on this machine" onClick={onBrowse}>
            <IconFolder />
          </IconButton>
        ) : null}
      </div>
      {open && shown.length > 0 ? (
        <div className="cx-combo-list" role="listbox" aria-label="Projects">
          <div className="cx-combo-head">Projects</div>
          {shown.map((p, i) => (
            <div
              key={p.path}
              role="option"
              aria-selected={i === active}
              className="cx-menu-item"
              onMouseDown={(e) => {
                e.preventDefault();
                onPick(p);
                setOpen(false);
              }}
            >
              <span>{p.label}</span>
              <FittedPath path={p.path} className="cx-menu-word cx-mono" />
            </div>
          ))}
        </div>
      ) : null}
    </div>
  );
}

function AgentPicker({ agents, rows, current, label, onChoose, onSignIn, isMac }: {
  agents: Array<{ id: string; display_name: string }>;
  rows: RuntimeRow[] | undefined;
  current: string | null;
  label: string;
  onChoose: (id: string) => void;
  onSignIn: (id: string) => void;
  isMac: boolean;
}) {
  const ordered = offeringOrder(agents, rows).filter((a) => readinessOf(a.id, rows).kind !== "missing");
  const prev = cycleAgent(agents, rows, current, -1);
  const next = cycleAgent(agents, rows, current, 1);
  const mod = isMac ? "⌘" : "Ctrl+";
  return (
    <div className="cx-field">
      <span className="cx-field-label">
        Agent <span className="cx-note">{mod}&lt; {mod}&gt;</span>
      </span>
      <div className="cx-form-line">
        <IconButton label="Previous agent" title={`Previous agent (${mod}<)`} disabled={prev === null} onClick={() => prev && onChoose(prev)}>
          <IconBack />
        </IconButton>
        <Dropdown
          label="Agents"
          trigger={(open, toggle) => (
            <button type="button" className="cx-nc-picker" aria-label="Agent" aria-haspopup="menu" aria-expanded={open} onClick={toggle} style={{ flex: 1 }}>
              <span className="cx-nc-picker-text">{label}</span>
              <IconChevronDown size={14} />
            </button>
          )}
        >
          {(close) => (
            <>
              {ordered.length === 0 ? <div className="cx-menu-item" data-disabled="">No agents on this machine</div> : null}
              {ordered.map((a) => {
                const r = readinessOf(a.id, rows);
                return (
                  <DropdownItem
                    key={a.id}
                    disabled={r.blocked}
                    onSelect={() => {
                      onChoose(a.id);
                      close();
                    }}
                  >
                    <span>{a.display_name || a.id}</span>
                    {a.id === current ? <span aria-label="current">✓</span> : null}
                    {r.kind !== "connected" && r.word ? <span className="cx-menu-word">{r.word}</span> : null}
                    {r.kind === "signin" ? (
                      <LinkButton
                        aria-label={`Sign in to ${a.display_name || a.id}`}
                        onClick={(e) => {
                          e.stopPropagation();
                          onSignIn(a.id);
                          close();
                        }}
                      >
                        Sign in
                      </LinkButton>
                    ) : null}
                  </DropdownItem>
                );
              })}
            </>
          )}
        </Dropdown>
        <IconButton label="Next agent" title={`Next agent (${mod}>)`} disabled={next === null} onClick={() => next && onChoose(next)}>
          <IconChevronRight />
        </IconButton>
      </div>
    </div>
  );
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null;
const textParts = (parts: readonly unknown[]): string[] =>
  parts.flatMap((x) => (isObject(x) && x.type === "text" && typeof x.text === "string" ? [x.text] : []));

/** The first message kept as the new chat's draft when it could not be sent: its text parts on
 * lines of their own with their tokens and its images as the draft's attachments, all before
 * what the draft holds already (typed while the chat started). */
function keepAsDraft(key: string, parts: readonly unknown[], mentions: readonly ComposerMention[]): void {
  const text = textParts(parts).join("\n");
  const images = parts.flatMap((x) =>
    isObject(x) && x.type === "image" && typeof x.media_type === "string" && typeof x.base64 === "string" ? [newAttachment(x.media_type, x.base64, "image")] : [],
  );
  const message = { text, mentions: [...mentions] };
  const held = draftOf(key);
  const joined = held.text === "" ? message : joinDrafts(message, held);
  replaceDraft(key, joined.text, joined.mentions, [...images, ...draftAttachments(key)]);
}

export function NewChatScreen({ preset, isMac }: { preset?: NewPreset; isMac: boolean }) {
  const machines = useMachines();
  const usable = machines.filter(isUsable);
  const [hostPick, setHostPick] = useState<string | null>(preset?.hostId ?? null);
  const host = hostPick ?? (usable.length === 1 ? (usable[0]?.id ?? null) : null);
  const machine = machines.find((m) => m.id === host) ?? null;
  const machineUp = machine !== null && isUsable(machine);

  const fleetRows = useFleet((m) => m.fleetRows);
  const labels = useFleet((m) => m.projectLabels);
  const usableKey = usable.map((m) => m.id).join("\u0000");
  const listed = useFleet((m) => m.keptProjects);
  const projects = useMemo(
    () => (host ? machineProjects(recentProjects(fleetRows, (h) => h === host, labels, everyProject), listed, host, projectName) : []),
    [fleetRows, labels, listed, host],
  );
  const recent = useMemo(() => {
    const ids = new Set(usableKey.split("\u0000"));
    return recentProjects(fleetRows, (h) => ids.has(h), labels, 5);
  }, [fleetRows, labels, usableKey]);

  const [folderText, setFolderText] = useState<string | null>(preset?.workspacePath ?? null);
  const folder = folderText ?? projects[0]?.path ?? "";
  // Without a folder the message box stays disabled and cannot take the focus as the screen
  // opens: once the machine's projects are known and none filled the folder, the Folder field
  // takes it instead, under the message box's rule and unless the focus moved on meanwhile.
  const folderInput = useRef<HTMLInputElement>(null);
  const folderFocus = useRef<{ from: Element | null } | null>(null);
  useEffect(() => {
    const from = document.activeElement;
    folderFocus.current = composerTakesFocus(from, platform().noHover) ? { from } : null;
  }, []);
  const projectsLoaded = useProjectsLoaded(machineUp ? host : null);
  useEffect(() => {
    const want = folderFocus.current;
    if (!want || !projectsLoaded) return;
    folderFocus.current = null;
    if (folder.trim() !== "") return;
    if (focusStillFree(want.from)) folderInput.current?.focus();
  }, [projectsLoaded, folder]);
  const [explicitAgent, setExplicitAgent] = useState<string | null>(preset?.vantrel ?? null);
  const [modelPick, setModelPick] = useState<string | null>(null);
  const [effortPick, setEffortPick] = useState<string | null>(null);
  const [accountPick, setAccountPick] = useState<string | null>(null);
  const [mode, setMode] = useState<{ folder: string; mode: "folder" | "worktree"; branch: string } | null>(null);
  // The composer's tokens: an issue among them (chosen with "#" or from "Your issues") is the
  // message's issue.
  const [tokens, setTokens] = useState<ComposerMention[]>([]);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState("");
  const [browsing, setBrowsing] = useState(false);
  const [setupMap, setSetupMap] = useState(() => setups.get());
  const [approvalMode, setApprovalMode] = useState<"ask" | "auto">("auto");
  const [attaching, setAttaching] = useState<string | null>(null);
  const [overrides, setOverrides] = useState<Record<string, string>>({});
  const [signingIn, setSigningIn] = useState<string | null>(null);
  // Set synchronously, so a second click or Enter before the next render cannot start twice.
  const startLock = useRef(false);
  const box = useRef<HTMLDivElement>(null);
  const composer = useRef<ComposerHandle | null>(null);
  // The machine and folder chosen now, for answers that arrive later.
  const chosen = useRef({ host, folder: folder.trim() });
  chosen.current = { host, folder: folder.trim() };
  // The chat a start created, until the composer has handed over what it holds.
  const started = useRef<{ hostId: string; sessionId: string; from: HandOffBox | null; text: string } | null>(null);
  const settings = useSettings();
  useKeepInView(box, ".cx-composer");

  // The agents and runtimes of the chosen machine and of the recent projects' machines.
  const acrossHosts = useMemo(
    () => [...new Set([...(host !== null && machineUp ? [host] : []), ...recent.map((p) => p.hostId)])],
    [host, machineUp, recent],
  );
  const across = useAgentsAcross(acrossHosts);
  const ofHost = (h: string | null) => across.find((m) => m.hostId === h);
  const chosenAgents = ofHost(host)?.agents;
  const agents = chosenAgents?.agents ?? [];
  const rows = ofHost(host)?.runtimes.rows;
  const client = useQueryClient();
  const refetchRows = () => host !== null && void client.invalidateQueries({ queryKey: families.vantrelStatus(host).queryKey });
  const remembered = host && folder ? (setupMap[projectKey(host, folder.trim())] ?? null) : null;
  const agent = host
    ? agentForNewChat({
        explicit: explicitAgent,
        remembered: remembered?.agent ?? null,
        hostId: host,
        chats: fleetRows.flatMap((c) => {
          const id = c.agent_info?.id;
          return c.hostId === host && typeof id === "string" ? [{ hostId: host, agentId: id, lastPromptMs: c.lastPromptMs, createdMs: c.createdAtMs }] : [];
        }),
        agents,
        defaultId: chosenAgents?.defaultAgentId ?? null,
        rows,
      })
    : null;
  const agentEntry = agents.find((a) => a.id === agent) ?? null;
  const readiness = agent ? readinessOf(agent, rows) : null;
  const agentBlocked = readiness?.blocked === true;
  const agentLabel = agentEntry
    ? agentEntry.display_name || agentEntry.id
    : agent && explicitAgent && chosenAgents?.settled
      ? "Agent unavailable"
      : "Choose an agent";

  const debouncedFolder = useDebounced(folder, 700);
  const catalogQuery = useCatalog(host, agent, catalogPath(debouncedFolder), machineUp);
  const catalog = catalogQuery.data ?? emptyCatalog;
  const model = chosenModel(catalog, modelPick, remembered?.model ?? null);
  const effort = chosenEffort(catalog, model, effortPick, modelPick !== null, remembered);
  const efforts = catalog.models.find((m) => m.id === model)?.efforts ?? [];
  const modelOptions = useMemo(() => catalog.models.map((m) => ({ value: m.id, label: m.label })), [catalog]);
  const modelControl: ModelControl = {
    model,
    effort,
    label: model ? modelLabel(modelOptions, model) : null,
    options: modelOptions,
    efforts,
    canSetModel: true,
    canSetEffort: efforts.length > 0,
    onModel: (m) => {
      setModelPick(m);
      setEffortPick(null);
    },
    onEffort: setEffortPick,
    note: "Applies when the chat starts.",
    ...(catalogQuery.isPending && agent !== null && machineUp
      ? { status: "loading" as const }
      : catalogQuery.isError
        ? { status: { error: errorText(catalogQuery.error), retry: () => void catalogQuery.refetch() } }
        : {}),
  };

  const accountsQuery = useAccounts(host, agent, machineUp);
  const accounts = accountsQuery.data?.accounts ?? [];
  const account = accountPick ?? accountsQuery.data?.default_account ?? null;

  const worktreeFolder = useDebounced(folder.trim(), 250);
  const choiceQuery = useWorktreeChoice(host, worktreeFolder, machineUp);
  const choice = choiceQuery.data ?? null;
  const tokenIssue = tokens.flatMap((m) => (m.reference.type === "issue_reference" ? [knownIssue(m.reference.provider, m.reference.key)] : []))[0] ?? null;
  const attached = tokenIssue;
  // A change of mode or branch sticks while the same issue (or, without one, folder) stays chosen.
  const basis = attached ? `${attached.provider}:${attached.key}` : folder.trim();
  const where = !choice?.git
    ? null
    : mode && mode.folder === basis
      ? mode
      : attached
        ? { folder: basis, mode: "worktree" as const, branch: issueBranch(attached) }
        : { folder: basis, mode: choice.mode, branch: "" };
  const issues = useYourIssues(host, worktreeFolder, machineUp && attached === null);

  const project = projects.find((p) => p.path === folder.trim()) ?? null;

  // Ctrl+Shift+< and > cycle the agent (Cmd on Apple systems).
  const cycle = useRef<(d: 1 | -1) => void>(() => {});
  cycle.current = (d) => {
    const id = cycleAgent(agents, rows, agent, d);
    if (id) setExplicitAgent(id);
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || isComposing(e) || e.altKey || !e.shiftKey) return;
      if (!(isMac ? e.metaKey : e.ctrlKey)) return;
      if (document.querySelector("[role=dialog],[role=alertdialog]")) return;
      if (e.code === "Comma" || e.key === "<") {
        e.preventDefault();
        cycle.current(-1);
      } else if (e.code === "Period" || e.key === ">") {
        e.preventDefault();
        cycle.current(1);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [isMac]);

  const chooseMachine = (id: string) => {
    if (host !== null && id !== host) {
      setFolderText("");
      setExplicitAgent(null);
    }
    setSigningIn(null);
    setHostPick(id);
    setError("");
    setBrowsing(false);
  };
  // A start's error belongs to the folder it was made for.
  const changeFolder = (v: string) => {
    setFolderText(v);
    setError("");
  };
  const pickProject = (hostId: string, p: Project, agentOverride?: string | null) => {
    setHostPick(hostId);
    setFolderText(p.path);
    setExplicitAgent(agentOverride ?? setupMap[projectKey(hostId, p.path)]?.agent ?? null);
    setError("");
    setBrowsing(false);
  };

  // A folder typed by hand that the gateway cannot take is refused here, with a reason.
  const problem = folderProblem(folder);
  const canStart = host !== null && machineUp && folder.trim() !== "" && problem === null && agent !== null && !agentBlocked && !starting;
  // The composer's send: the start request goes out with its parts; true once the chat exists.
  const start = async (parts: unknown[], mentions: ComposerMention[]): Promise<boolean> => {
    if (!canStart || host === null || agent === null || machine?.blocked === true || startLock.current) return false;
    const text = textParts(parts).join(" ");
    if (isBareDispatch(text, agents.map((a) => a.id))) {
      setError("Say what the agent should do after its name.");
      return false;
    }
    const workspace = folder.trim();
    const sent = sentChoice(catalog, model, effort);
    const params: Record<string, unknown> = { workspace_path: workspace, agent_id: agent, approval_mode: approvalMode, ...sent };
    const label = agentEntry ? agentEntry.display_name || agentEntry.id : agent;
    if (where?.mode === "worktree") params.worktree = { branch: where.branch.trim() || branchFromMessage(text) };
    if (accounts.length > 1 && account) params.account = account;
    if (attached) {
      params.title = attached.title;
      params.issue = { provider: attached.provider, key: attached.key, url: attached.url, title: attached.title };
    }
    const shell = box.current?.querySelector<HTMLElement>(".cx-composer");
    const from = shell ? measureBox(shell) : null;
    startLock.current = true;
    setStarting(true);
    setError("");
    try {
      const { session, prompted } = await startChat(host, "new chat", {
        ...params,
        workspace_path: workspace,
        agent_info: { id: agent, display_name: label },
        content: parts,
      });
      recordUsageEvent("chat_started", { agent_id: analyticsAgentId(agent) });
      const next = rememberSetup(setupMap, projectKey(host, workspace), {
        agent,
        model: sent.model ?? null,
        effort: sent.effort ?? null,
        effortModel: sent.effort !== undefined ? model : null,
        at: clock.now(),
      });
      setups.set(next);
      setSetupMap(next);
      started.current = { hostId: host, sessionId: session.id, from, text };
      const draftKey = `${host}\u0000${session.id}`;
      prompted.catch((err: unknown) => {
        toast(`Couldn’t send: ${errorText(err)}`);
        keepAsDraft(draftKey, parts, mentions);
      });
      return true;
    } catch (err) {
      setError(errorText(err));
      return false;
    } finally {
      startLock.current = false;
      setStarting(false);
    }
  };
  // Once the composer took the message: what it holds now (typed meanwhile) becomes the new
  // chat's draft, and the chat opens at once.
  const accepted = (held: ComposerContents) => {
    const s = started.current;
    started.current = null;
    if (!s) return;
    const draftKey = `${s.hostId}\u0000${s.sessionId}`;
    setDraft(draftKey, held.text, held.mentions);
    setDraftAttachments(draftKey, held.attachments);
    navigate({ kind: "chat", hostId: s.hostId, sessionId: s.sessionId });
    if (s.from) handOff(s.from, s.text);
  };
  const attach = (i: IssueBrief) => {
    if (host === null || attaching !== null) return;
    setAttaching(`${i.provider}:${i.key}`);
    setError("");
    const from = { host, folder: folder.trim() };
    fetchIssue(from.host, from.folder, i)
      .then((full) => {
        // Details that arrive after the machine or the folder changed belong to neither now.
        const now = chosen.current;
        if (now.host === from.host && now.folder === from.folder) composer.current?.attachIssue(full);
      })
      .catch((err: unknown) => setError(errorText(err)))
      .finally(() => setAttaching(null));
  };
  const signInRow = signingIn ? rows?.find((r) => r.vantrel === signingIn) : undefined;

  return (
    <div className="cx-screen">
      <TitleBar title="New chat" />
      <section className="cx-newchat" aria-label="New chat">
        <div className="cx-newchat-inner">
          <h2 className="cx-newchat-heading">{headingFor(project?.label ?? null)}</h2>
          <div className="cx-newchat-fields">
            <MachinePicker machines={machines} value={machine} onChoose={chooseMachine} />
            <FolderField
              input={folderInput}
              value={folder}
              onChange={changeFolder}
              onPick={(p) => host && pickProject(host, p)}
              projects={projects}
              canBrowse={host !== null && machineUp}
              onBrowse={() => setBrowsing(true)}
            />
            <AgentPicker
              agents={agents}
              rows={rows}
              current={agent}
              label={agentLabel}
              onChoose={(id) => {
                setExplicitAgent(id);
                setSigningIn(null);
              }}
              onSignIn={setSigningIn}
              isMac={isMac}
            />
          </div>
          {chosenAgents?.error ? (
            <ErrorLine>
              {chosenAgents.error}{" "}
              <TextButton size={24} onClick={chosenAgents.retry}>
                Retry agents
              </TextButton>
            </ErrorLine>
          ) : null}
          {problem ? (
            <div className="cx-error-line" role="status" data-folder-problem="">
              {problem}
            </div>
          ) : null}
          {browsing && host ? (
            <FolderBrowser
              host={host}
              start={folder.trim() || null}
              onCancel={() => setBrowsing(false)}
              onUse={(path) => {
                changeFolder(path);
                setBrowsing(false);
              }}
            />
          ) : null}
          {signInRow && host ? (
            <div className="cx-newchat-signin">
              <LinkButton onClick={() => setSigningIn(null)}>← Agents</LinkButton>
              <SignInPanel host={host} row={signInRow} onRecheck={refetchRows} />
            </div>
          ) : null}
          {agent && readiness?.blocked ? (
            <div className="cx-note">
              {agentLabel} isn't connected on {machine?.id === "local" ? "this machine" : (machine?.name ?? "this machine")}:{" "}
              {(readiness.word ?? "").toLowerCase()}
              {readiness.detail ? ` — ${readiness.detail}` : "."}
            </div>
          ) : null}
          {where ? (
            <div className="cx-form-line" role="group" aria-label="Where the chat works">
              <div className="cx-choice">
                {(["folder", "worktree"] as const).map((m) => (
                  <button
                    key={m}
                    type="button"
                    role="radio"
                    aria-checked={where.mode === m}
                    className="cx-choice-seg"
                    title={m === "folder" ? "Works in the folder itself, on its current branch" : "Works in a new worktree, on a branch of its own"}
                    onClick={() => setMode({ folder: basis, mode: m, branch: where.branch })}
                  >
                    {m === "folder" ? "This folder" : "New worktree"}
                  </button>
                ))}
              </div>
              {where.mode === "worktree" ? (
                <input
                  className="cx-input"
                  data-mono=""
                  aria-label="Branch"
                  placeholder={attached ? undefined : "palv/… from the first message"}
                  value={where.branch}
                  onChange={(e) => setMode({ folder: basis, mode: "worktree", branch: e.target.value })}
                />
              ) : null}
              {where.mode === "worktree" && attached ? <span className="cx-note">{attached.branch_name ? "Linear’s branch name" : "from the issue"}</span> : null}
            </div>
          ) : null}
          {accounts.length > 1 ? (
            <div className="cx-form-line">
              <span className="cx-field-label">Account</span>
              <select className="cx-input" aria-label="Account" value={account ?? ""} onChange={(e) => setAccountPick(e.target.value)}>
                {accounts.map((a) => (
                  <option key={a.id} value={a.id}>
                    {a.name}
                    {a.id === accountsQuery.data?.default_account ? " (default)" : ""}
                  </option>
                ))}
              </select>
            </div>
          ) : null}
          <div className="cx-nc-composer" ref={box}>
            <Composer
              hostId={host ?? ""}
              sessionId=""
              workspacePath={host !== null ? folder.trim() : ""}
              running={false}
              canSteer={false}
              sendOnEnter={settings.sendOnEnter}
              disabled={folder.trim() === "" || agent === null || agentBlocked || machine?.blocked === true}
              sendBlocked={starting || host === null || problem !== null}
              stopping={false}
              agentName={agentEntry ? agentEntry.display_name || agentEntry.id : null}
              placeholder={composerPlaceholder(agentEntry ? agentEntry.display_name || agentEntry.id : null)}
              sendLabel="Start"
              minRows={3}
              approvalMode={approvalMode}
              onSetApprovalMode={setApprovalMode}
              accessDetail={null}
              modelControl={modelControl}
              autoFocus
              onSend={start}
              onAccepted={accepted}
              onMentionsChange={setTokens}
              handle={composer}
            />
            {starting ? <span className="cx-note" role="status">Starting chat</span> : null}
          </div>
          {attached ? (
            <div className="cx-form-line cx-issue-note">
              <span className="cx-note">{issueNote(attached)}</span>
            </div>
          ) : null}
          {error ? <ErrorLine>{error}</ErrorLine> : null}
          {attached === null && host !== null && folder.trim() !== "" && issues.ready ? (
            <YourIssues
              sources={issues}
              attaching={attaching}
              onUse={attach}
              onSearch={() => composer.current?.insertText("#")}
            />
          ) : null}
          {!preset && attached === null && recent.length > 0 ? (
            <div className="cx-recent">
              <h3>Start again from</h3>
              {recent.map((p) => {
                const h = p.hostId;
                const k = projectKey(h, p.path);
                return (
                  <RecentRow
                    key={k}
                    project={{ hostId: h, path: p.path, label: p.label, agentId: typeof p.agent_info?.id === "string" ? p.agent_info.id : null }}
                    machine={machines.find((x) => x.id === h)}
                    agents={ofHost(h)?.agents.agents ?? []}
                    rows={ofHost(h)?.runtimes.rows}
                    showMachine={h !== host && h !== "local"}
                    override={overrides[k] ?? null}
                    onAgent={(id) => setOverrides((o) => ({ ...o, [k]: id }))}
                    onLaunch={(a) => pickProject(h, p, a)}
                  />
                );
              })}
            </div>
          ) : null}
        </div>
      </section>
    </div>
  );
}

export default NewChatScreen;
