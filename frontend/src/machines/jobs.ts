// Install, uninstall and device sign-in jobs of agent runtimes, per machine, with their
// polling: one 2 s timer per machine while it has an active job, polls never overlapping.
import { createStore } from "zustand/vanilla";
import { z } from "zod";
import { agentApi } from "../gateway/api/agents";
import { errorText, isMethodNotFound } from "../gateway/model/errors";
import { recordUsageEvent } from "../telemetry/analytics";
import { analyticsAgentId } from "./model/readiness";

type JobKind = "install" | "uninstall" | "login";

export interface Job {
  vantrel: string;
  state: string;
  started_at_ms?: number;
  [key: string]: unknown;
}

export interface JobRecord {
  phase: "starting" | "running" | "done" | "failed";
  job: Job | null;
  message?: string;
}

interface JobsState {
  byHost: Record<string, Record<string, JobRecord>>;
}

export const jobsStore = createStore<JobsState>(() => ({ byHost: {} }));

const key = (kind: JobKind, agent: string) => `${kind}:${agent}`;
const failMessages: Record<JobKind, string> = { install: "install failed", uninstall: "uninstall failed", login: "sign-in failed" };
const noUninstall = "This machine's gateway can't uninstall agents yet. Update or restart it, then uninstall again.";
const goneText = "the job is no longer running on the host (the gateway may have restarted) — retry";

const finishedListeners = new Set<(host: string) => void>();
export function onJobsFinished(cb: (host: string) => void): () => void {
  finishedListeners.add(cb);
  return () => finishedListeners.delete(cb);
}
const notifyFinished = (host: string) => {
  for (const cb of [...finishedListeners]) cb(host);
};

export const jobRecord = (host: string, kind: JobKind, agent: string) => jobsStore.getState().byHost[host]?.[key(kind, agent)];

function setRecord(host: string, k: string, r: JobRecord | null): void {
  const s = jobsStore.getState();
  const forHost = { ...s.byHost[host] };
  if (r) forHost[k] = r;
  else delete forHost[k];
  jobsStore.setState({ byHost: { ...s.byHost, [host]: forHost } });
  schedule(host);
}

const isActive = (r: JobRecord) => r.phase === "starting" || r.phase === "running";
const timers = new Map<string, ReturnType<typeof setInterval>>();
const polling = new Set<string>();

function schedule(host: string): void {
  const active = Object.values(jobsStore.getState().byHost[host] ?? {}).some(isActive);
  const timer = timers.get(host);
  if (active && !timer) {
    timers.set(host, setInterval(() => void poll(host), 2000));
    void poll(host);
  } else if (!active && timer) {
    clearInterval(timer);
    timers.delete(host);
  }
}

const statusOf: Record<JobKind, (host: string) => Promise<unknown[]>> = {
  install: (h) => agentApi.installJobs(h),
  uninstall: (h) => agentApi.uninstallJobs(h),
  login: (h) => agentApi.signInJobs(h),
};

const jobSchema = z.object({ vantrel: z.string(), state: z.string(), started_at_ms: z.number().finite().optional().catch(undefined) }).passthrough();
/** The jobs of a status answer that fit; any other entry is left out. */
export const asJobs = (v: unknown): Job[] =>
  Array.isArray(v) ? v.flatMap((j) => {
    const r = jobSchema.safeParse(j);
    return r.success ? [r.data] : [];
  }) : [];

async function poll(host: string): Promise<void> {
  if (polling.has(host)) return;
  polling.add(host);
  let finished = false;
  try {
    for (const kind of ["install", "uninstall", "login"] as const) {
      const taken = Object.entries(jobsStore.getState().byHost[host] ?? {}).filter(([k, r]) => k.startsWith(`${kind}:`) && r.phase === "running");
      if (taken.length === 0) continue;
      let jobs: Job[];
      try {
        jobs = asJobs(await statusOf[kind](host));
      } catch {
        continue;
      }
      for (const [k, was] of taken) {
        const now = jobsStore.getState().byHost[host]?.[k];
        if (!now || now.phase !== "running" || now.job?.started_at_ms !== was.job?.started_at_ms) continue;
        const agent = k.slice(kind.length + 1);
        const reported = jobs.find((j) => j.vantrel === agent);
        if (!reported) {
          setRecord(host, k, { phase: "failed", job: null, message: goneText });
        } else if ((reported.started_at_ms ?? 0) < (was.job?.started_at_ms ?? 0)) {
          continue;
        } else if (reported.state === "running") {
          setRecord(host, k, { phase: "running", job: reported });
        } else if (reported.state === "succeeded") {
          finished = true;
          if (kind === "install") recordUsageEvent("agent_installed", { agent_id: analyticsAgentId(agent) });
          if (kind === "login") setRecord(host, k, null);
          else {
            const done: JobRecord = { phase: "done", job: reported };
            setRecord(host, k, done);
            setTimeout(() => {
              if (jobsStore.getState().byHost[host]?.[k] === done) setRecord(host, k, null);
            }, 6000);
          }
        } else {
          setRecord(host, k, { phase: "failed", job: reported, message: failMessages[kind] });
        }
      }
    }
  } finally {
    polling.delete(host);
  }
  if (finished) notifyFinished(host);
}

async function run(host: string, kind: JobKind, agent: string, call: () => Promise<Record<string, unknown>>, nothingToDo?: string): Promise<void> {
  const k = key(kind, agent);
  setRecord(host, k, { phase: "starting", job: null });
  try {
    const answer = await call();
    if (nothingToDo && answer[nothingToDo] === true) {
      setRecord(host, k, null);
      notifyFinished(host);
      return;
    }
    const job = asJobs([answer.job])[0] ?? null;
    if (job?.state === "failed") setRecord(host, k, { phase: "failed", job, message: failMessages[kind] });
    else setRecord(host, k, { phase: "running", job });
  } catch (err) {
    const message = kind === "uninstall" && isMethodNotFound(err) ? noUninstall : errorText(err);
    setRecord(host, k, { phase: "failed", job: null, message });
  }
}

export const jobActions = {
  install: (host: string, agent: string) => {
    setRecord(host, key("uninstall", agent), null);
    return run(host, "install", agent, () => agentApi.install(host, { vantrel: agent }), "already_installed");
  },
  uninstall: (host: string, agent: string) => {
    setRecord(host, key("install", agent), null);
    return run(host, "uninstall", agent, () => agentApi.uninstall(host, { vantrel: agent }), "not_installed");
  },
  signIn: (host: string, agent: string) => run(host, "login", agent, () => agentApi.signIn(host, { vantrel: agent })),
  clear: (host: string, kind: JobKind, agent: string) => setRecord(host, key(kind, agent), null),
  /** Takes over jobs still running on the gateway (after a reload). */
  adopt: async (host: string) => {
    for (const kind of ["install", "uninstall", "login"] as const) {
      let jobs: Job[];
      try {
        jobs = asJobs(await statusOf[kind](host));
      } catch {
        continue;
      }
      for (const j of jobs) {
        const existing = jobRecord(host, kind, j.vantrel);
        if (j.state === "running" && !(existing && isActive(existing))) setRecord(host, key(kind, j.vantrel), { phase: "running", job: j });
      }
    }
  },
};
