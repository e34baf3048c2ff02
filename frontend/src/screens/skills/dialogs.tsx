// The Skills tab's dialogs: install a skill from a link or folder, and add an MCP server.
import { useEffect, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";

import { fetchJob } from "../../gateway/api/screens";
import { errorText } from "../../gateway/model/errors";
import { TextButton } from "../../ui/buttons";
import { useSingleFlight } from "../../ui/singleFlight";
import { Choice, ErrorLine, SteppedDialog } from "../../ui/kit";
import { mcpFormValid, offeredAgents, serverFromForm, type McpForm } from "../model/mcp";
import { fetchPicks, installLabel, skillMachineName, type FoundEntry } from "../model/skills";
import { nowMs, syncAfterChange, useMcpLists, useSkillMachines, waitForFetch } from "./data";
import { queryKeys } from "../../gateway/keys";
import { installSkills, skillApi } from "../../gateway/api/skills";

type Job = ReturnType<typeof fetchJob>;

export function InstallSkillDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (o: boolean) => void }) {
  const client = useQueryClient();
  const { machines, lists } = useSkillMachines();
  const withList = machines.filter((_, i) => !!lists[i]?.data);
  const [source, setSource] = useState("");
  const [host, setHost] = useState<string | null>(null);
  const [job, setJob] = useState<Job | null>(null);
  const [finding, setFinding] = useState(false);
  const [picked, setPicked] = useState<string[]>([]);
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState("");
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const on = host && withList.some((m) => m.id === host) ? host : (withList.find((m) => m.id === "local")?.id ?? withList[0]?.id ?? null);
  const reset = () => {
    setSource("");
    setJob(null);
    setPicked([]);
    setError("");
    setFinding(false);
  };
  const find = useSingleFlight(async () => {
    if (!on || source.trim() === "") return;
    setFinding(true);
    setError("");
    setJob(null);
    try {
      const started = fetchJob(await skillApi.fetch(on, source.trim()));
      const done = started.state === "running" ? await waitForFetch(on, started.id, () => alive.current) : started;
      setJob(done);
      if (done.state === "succeeded") setPicked(fetchPicks(done.found).preselected);
      else setError(done.error ?? "The fetch failed.");
    } catch (err) {
      if (alive.current) setError(errorText(err));
    } finally {
      setFinding(false);
    }
  });
  const install = useSingleFlight(async () => {
    if (!on || !job) return;
    setInstalling(true);
    setError("");
    try {
      await installSkills(client, on, job.id, picked);
      syncAfterChange(client, machines.map((m) => m.id));
      reset();
      onOpenChange(false);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setInstalling(false);
    }
  });
  const picks = job?.state === "succeeded" ? fetchPicks(job.found) : null;
  const toggle = (f: FoundEntry, yes: boolean) => setPicked((p) => (yes ? [...p, f.path] : p.filter((x) => x !== f.path)));
  return (
    <SteppedDialog
      open={open}
      onOpenChange={onOpenChange}
      onClose={reset}
      dismissible={!installing}
      title="Install a skill"
      description="It's installed on every machine and linked into each agent there that reads skills."
      steps={[
        {
          text: "Paste a GitHub link, a git URL or a folder path.",
          done: picks !== null,
          body: (
            <>
              <form
                className="cx-form-line"
                onSubmit={(e) => {
                  e.preventDefault();
                  void find();
                }}
              >
                <input
                  className="cx-input"
                  data-mono=""
                  aria-label="Skill source"
                  placeholder="github.com/anthropics/skills"
                  spellCheck={false}
                  autoComplete="off"
                  value={source}
                  onChange={(e) => {
                    setSource(e.target.value);
                    if (job && !finding) {
                      setJob(null);
                      setPicked([]);
                    }
                  }}
                />
                <TextButton type="submit" size={28} disabled={finding || source.trim() === "" || !on}>
                  {finding ? "Looking…" : "Find"}
                </TextButton>
              </form>
              {withList.length > 1 ? (
                <label className="cx-form-line cx-note">
                  Fetch on
                  <select className="cx-input" value={on ?? ""} onChange={(e) => setHost(e.target.value)}>
                    {withList.map((m) => (
                      <option key={m.id} value={m.id}>
                        {m.id === "local" ? "This machine" : m.name}
                      </option>
                    ))}
                  </select>
                  (a folder path is read there)
                </label>
              ) : null}
            </>
          ),
        },
        ...(picks && job
          ? [
              {
                text: picks.heading,
                body: (
                  <div className="cx-found">
                    {job.found.map((f) => (
                      <label className="cx-found-row" key={f.path}>
                        <input type="checkbox" disabled={!!f.problem || installing} checked={picked.includes(f.path)} onChange={(e) => toggle(f, e.target.checked)} />
                        <span>
                          <span className="cx-list-title">{f.name || f.path}</span>
                          <span className={f.problem ? "cx-error-line cx-found-desc" : "cx-list-sub cx-found-desc"}>{f.problem ?? f.description}</span>
                        </span>
                      </label>
                    ))}
                    {picks.selectAll ? (
                      <TextButton size={24} disabled={installing} onClick={() => setPicked(picks.usable.map((f) => f.path))}>
                        Select all
                      </TextButton>
                    ) : null}
                  </div>
                ),
              },
            ]
          : []),
      ]}
      footer={
        picks ? (
          <TextButton variant="primary" size={28} disabled={installing || picked.length === 0} onClick={() => void install()}>
            {installLabel(picked.length, installing)}
          </TextButton>
        ) : null
      }
    >
      {error ? <ErrorLine>{error}</ErrorLine> : null}
    </SteppedDialog>
  );
}

// The fields of each transport; the key-value lines often hold tokens, so they are masked.
const transportFields: Record<McpForm["transport"], Array<{ key: "commandLine" | "envText" | "url" | "headersText"; label: string; placeholder: string; lines: boolean }>> = {
  stdio: [
    { key: "commandLine", label: "Command", placeholder: "npx -y @modelcontextprotocol/server-github", lines: false },
    { key: "envText", label: "Environment", placeholder: "GITHUB_TOKEN=…  (one KEY=value per line)", lines: true },
  ],
  http: [
    { key: "url", label: "URL", placeholder: "https://mcp.example.com/mcp", lines: false },
    { key: "headersText", label: "Headers", placeholder: "Authorization: Bearer …  (one Header: value per line)", lines: true },
  ],
};

const emptyForm: McpForm = { name: "", transport: "stdio", commandLine: "", envText: "", url: "", headersText: "" };

export function McpAddDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (o: boolean) => void }) {
  const client = useQueryClient();
  const { installed, labels } = useSkillMachines();
  const { machines, queries } = useMcpLists();
  const lists = machines.flatMap((m, i) => {
    const d = queries[i]?.data;
    return d ? [{ host: m.id, name: skillMachineName(m), agents: d.agents, servers: d.servers }] : [];
  });
  const agents = offeredAgents(lists, new Set(installed.keys()));
  const [form, setForm] = useState<McpForm>(emptyForm);
  const [unchecked, setUnchecked] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [shown, setShown] = useState(false);
  const set = (patch: Partial<McpForm>) => setForm((f) => ({ ...f, ...patch }));
  const reset = () => {
    setForm(emptyForm);
    setUnchecked([]);
    setError("");
    setShown(false);
  };
  const chosen = agents.filter((a) => !unchecked.includes(a));
  const add = useSingleFlight(async () => {
    if (!mcpFormValid(form)) return;
    setBusy(true);
    setError("");
    const at = nowMs();
    try {
      const server = serverFromForm(form);
      await Promise.all(lists.map((l) => skillApi.mcpAdd(l.host, form.name.trim(), server, chosen, at)));
      reset();
      onOpenChange(false);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
      void client.invalidateQueries({ queryKey: queryKeys.mcpServers() });
    }
  });
  return (
    <SteppedDialog
      open={open}
      onOpenChange={onOpenChange}
      onClose={reset}
      dismissible={!busy}
      title="Add an MCP server"
      description="Written into each chosen agent's MCP config on every machine."
      steps={[
        {
          text: "Name it and say how it's reached.",
          body: (
            <div className="cx-mcp-form">
              <input
                className="cx-input"
                aria-label="Server name"
                placeholder="github"
                autoComplete="off"
                spellCheck={false}
                value={form.name}
                onChange={(e) => set({ name: e.target.value })}
              />
              <div className="cx-form-line cx-note">
                Transport
                <Choice
                  label="Transport"
                  value={form.transport}
                  options={[
                    { value: "stdio", label: "Command" },
                    { value: "http", label: "URL" },
                  ]}
                  onChange={(t) => set({ transport: t })}
                />
              </div>
              {transportFields[form.transport].map((f) => {
                const common = {
                  className: "cx-input",
                  "data-mono": "",
                  "aria-label": f.label,
                  placeholder: f.placeholder,
                  autoComplete: "off",
                  spellCheck: false,
                  value: form[f.key],
                  onChange: (e: { target: { value: string } }) => set({ [f.key]: e.target.value }),
                };
                return f.lines ? <textarea key={f.key} rows={3} data-masked={shown ? undefined : ""} {...common} /> : <input key={f.key} {...common} />;
              })}
              <label className="cx-form-line cx-note">
                <input type="checkbox" checked={shown} onChange={(e) => setShown(e.target.checked)} />
                Show values
              </label>
            </div>
          ),
        },
        {
          text: "Agents",
          body:
            agents.length === 0 ? (
              <div className="cx-note">No installed agent takes MCP servers here.</div>
            ) : (
              <div className="cx-found">
                {agents.map((a) => (
                  <label className="cx-found-row" key={a}>
                    <input
                      type="checkbox"
                      checked={!unchecked.includes(a)}
                      disabled={busy}
                      onChange={(e) => setUnchecked((u) => (e.target.checked ? u.filter((x) => x !== a) : [...u, a]))}
                    />
                    <span>{labels.get(a) ?? a}</span>
                  </label>
                ))}
              </div>
            ),
        },
      ]}
      footer={
        <TextButton variant="primary" size={28} disabled={busy || !mcpFormValid(form) || lists.length === 0} onClick={() => void add()}>
          {busy ? "Adding…" : "Add"}
        </TextButton>
      }
    >
      {error ? <ErrorLine>{error}</ErrorLine> : null}
    </SteppedDialog>
  );
}
