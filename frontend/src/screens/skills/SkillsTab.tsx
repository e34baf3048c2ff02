// Options → Skills: every skill on every connected machine kept in step, the skills agents
// already have, the curated catalog, installing from a link, and the MCP servers per agent.
import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { useStore } from "zustand";
import { openExternal } from "../../bridge/links";

import { fetchJob } from "../../gateway/api/screens";
import { errorText, isMethodNotFound } from "../../gateway/model/errors";
import { skillSyncStore } from "../../machines";
import { IconCheck, IconPlus } from "../../theme/icons";
import { IconButton, LinkButton, TextButton } from "../../ui/buttons";
import { ErrorLine, Section, Spinner } from "../../ui/kit";
import { Confirm } from "../../ui/Confirm";
import { mcpRows, offeredAgents, linkText, serverSummary, type McpMachineList } from "../model/mcp";
import {
  agentSkillGroups, capitalised, type SkillsList, catalog, skillMachineName, skillNotes, skillRows, skillSource, repoUrl, type SkillMachine,
} from "../model/skills";
import { joinNames } from "../../ui/model/words";
import { InstallSkillDialog, McpAddDialog } from "./dialogs";
import { nowMs, syncAfterChange, useMcpLists, useSkillMachines, waitForFetch } from "./data";
import { queryKeys } from "../../gateway/keys";
import { adoptSkill, installSkills, linkMcpServer, skillApi } from "../../gateway/api/skills";

function SkillsSection({ onAdd }: { onAdd: () => void }) {
  const client = useQueryClient();
  const { machines, lists, installed, labels } = useSkillMachines();
  const outdatedHosts = useStore(skillSyncStore, (s) => s.outdated);
  const syncing = useStore(skillSyncStore, (s) => s.running);
  const syncErrorsByHost = useStore(skillSyncStore, (s) => s.errors);
  const [removing, setRemoving] = useState<string | null>(null);
  const [removeBusy, setRemoveBusy] = useState(false);
  const [removeError, setRemoveError] = useState("");
  const byHost = new Map<string, SkillsList>();
  const withList: SkillMachine[] = [];
  const failures: Array<{ machine: SkillMachine; error: string }> = [];
  const outdated: SkillMachine[] = [];
  machines.forEach((m, i) => {
    const q = lists[i];
    if (q?.data) {
      byHost.set(m.id, q.data);
      withList.push(m);
    } else if (q?.isError) {
      if (isMethodNotFound(q.error)) outdated.push(m);
      else failures.push({ machine: m, error: errorText(q.error) });
    }
  });
  for (const h of outdatedHosts) {
    const m = machines.find((x) => x.id === h);
    if (m && !outdated.includes(m)) outdated.push(m);
  }
  const rows = skillRows({ machines: withList, lists: byHost, installed, syncing });
  const unsupported = [...new Set(withList.flatMap((m) => byHost.get(m.id)?.unsupported ?? []))].filter((a) => installed.has(a));
  const notes = skillNotes({
    outdated,
    failures,
    syncErrors: Object.entries(syncErrorsByHost).map(([h, e]) => `${machines.find((m) => m.id === h)?.name ?? h}: ${e}`),
    unsupportedLabels: unsupported.map((a) => labels.get(a) ?? a),
  });
  const hosts = machines.map((m) => m.id);
  const remove = async (name: string) => {
    setRemoveBusy(true);
    setRemoveError("");
    const at = nowMs();
    try {
      await Promise.all(withList.map((m) => skillApi.remove(m.id, name, at)));
      setRemoving(null);
      syncAfterChange(client, hosts);
      void client.invalidateQueries({ queryKey: queryKeys.skills() });
    } catch (err) {
      setRemoveError(errorText(err));
    } finally {
      setRemoveBusy(false);
    }
  };
  return (
    <Section
      title="Skills"
      subtitle="Every agent, every machine"
      action={
        <TextButton size={28} disabled={machines.length === 0 || withList.length === 0} onClick={onAdd}>
          Add from link
        </TextButton>
      }
    >
      {machines.length === 0 ? <div className="cx-set-empty">No machine is connected.</div> : null}
      {machines.length > 0 && withList.length > 0 && rows.length === 0 ? (
        <div className="cx-set-empty">None yet. Pick some from Popular below.</div>
      ) : null}
      {rows.map((r) => (
        <div className="cx-list-row" key={r.name} data-skill={r.name}>
          <div className="cx-list-main">
            <div className="cx-list-title">{r.name}</div>
            {r.description ? <div className="cx-list-sub">{r.description}</div> : null}
            {r.status ? <div className="cx-note">{r.status}</div> : null}
            {r.conflicts.map((c) => (
              <div className="cx-note cx-warn" key={c.text} title={c.title}>
                {c.text}
              </div>
            ))}
          </div>
          <TextButton size={24} onClick={() => { setRemoveError(""); setRemoving(r.name); }}>
            Remove
          </TextButton>
        </div>
      ))}
      {syncing ? <div className="cx-note cx-shimmer">Syncing…</div> : null}
      {notes.map((n) => (
        <div className="cx-note" key={n}>
          {n}
        </div>
      ))}
      <Confirm
        open={removing !== null}
        onCancel={() => setRemoving(null)}
        title={`Remove ${removing ?? ""}?`}
        body={removeError || "From every agent on every machine. Offline machines follow when they reconnect."}
        action="Remove"
        busyAction="Removing…"
        busy={removeBusy}
        danger
        onConfirm={() => void (removing && remove(removing))}
      />
    </Section>
  );
}

function InYourAgents() {
  const client = useQueryClient();
  const { machines, lists, labels } = useSkillMachines();
  const [sharing, setSharing] = useState<string | null>(null);
  const [error, setError] = useState("");
  const byHost = new Map<string, SkillsList>();
  const withList = machines.filter((m, i) => {
    const data = lists[i]?.data;
    if (data) byHost.set(m.id, data);
    return !!data;
  });
  const groups = agentSkillGroups(withList, byHost, labels);
  if (groups.length === 0) return null;
  const share = async (host: string, name: string, dir: string) => {
    setSharing(`${host}\u0000${name}`);
    setError("");
    try {
      await adoptSkill(client, host, name, dir);
      syncAfterChange(client, machines.map((m) => m.id));
    } catch (err) {
      setError(`${name}: ${errorText(err)}`);
    } finally {
      setSharing(null);
    }
  };
  return (
    <Section title="In your agents" subtitle="+ shares one with every agent">
      {groups.map((g) => (
        <div className="cx-list-row cx-skill-group" key={g.label}>
          <div className="cx-list-main">
            <div className="cx-note">{g.label}</div>
            <div className="cx-chip-list">
              {g.skills.map((s) => (
                <span className="cx-chip-el cx-skill-chip" key={`${s.host}\u0000${s.origin}\u0000${s.name}`} title={`${capitalised(s.origin)}\n${s.description}`}>
                  {s.name}
                  {s.dir ? (
                    <IconButton
                      variant="glyph"
                      label={`Share ${s.name} with every agent`}
                      title="Share with every agent"
                      disabled={sharing !== null}
                      onClick={() => void (s.dir && share(s.host, s.name, s.dir))}
                    >
                      {sharing === `${s.host}\u0000${s.name}` ? <Spinner /> : <IconPlus size={12} />}
                    </IconButton>
                  ) : null}
                </span>
              ))}
            </div>
          </div>
        </div>
      ))}
      {error ? <ErrorLine>{error}</ErrorLine> : null}
    </Section>
  );
}

function Popular() {
  const client = useQueryClient();
  const { machines, lists } = useSkillMachines();
  const [publisher, setPublisher] = useState(catalog[0]?.name ?? "");
  const [installing, setInstalling] = useState<string | null>(null);
  const [failed, setFailed] = useState<Record<string, string>>({});
  const withList = machines.filter((_, i) => !!lists[i]?.data);
  const host = withList.find((m) => m.id === "local")?.id ?? withList[0]?.id ?? null;
  const listed = new Set(lists.flatMap((q) => q.data?.skills.map((s) => s.name) ?? []));
  const p = catalog.find((c) => c.name === publisher) ?? catalog[0];
  if (!p) return null;
  const install = async (name: string, source: string) => {
    if (!host) return;
    setInstalling(name);
    setFailed(({ [name]: _gone, ...rest }) => rest);
    try {
      const job = fetchJob(await skillApi.fetch(host, source));
      const done = job.state === "running" ? await waitForFetch(host, job.id) : job;
      if (done.state !== "succeeded") throw new Error(done.error ?? "The fetch failed.");
      const usable = done.found.filter((f) => !f.problem);
      if (usable.length === 0) throw new Error(done.found[0]?.problem ?? "No skill found there.");
      await installSkills(client, host, done.id, usable.map((f) => f.path));
      syncAfterChange(client, machines.map((m) => m.id));
    } catch (err) {
      setFailed((f) => ({ ...f, [name]: errorText(err) }));
    } finally {
      setInstalling(null);
    }
  };
  return (
    <Section
      title="Popular"
      subtitle={
        <LinkButton tone="quiet" onClick={() => openExternal(repoUrl(p))}>
          {p.repo}
        </LinkButton>
      }
      action={
        <select className="cx-input" aria-label="Publisher" value={p.name} onChange={(e) => setPublisher(e.target.value)}>
          {catalog.map((c) => (
            <option key={c.name} value={c.name}>
              {c.name}
            </option>
          ))}
        </select>
      }
    >
      <div className="cx-note cx-popular-about">{p.about}</div>
      {p.skills.map((s) => (
        <div className="cx-list-row" key={s.name}>
          <div className="cx-list-main">
            <div className="cx-list-title">{s.name}</div>
            {failed[s.name] ? <div className="cx-error-line">{failed[s.name]}</div> : <div className="cx-list-sub">{s.summary}</div>}
          </div>
          {listed.has(s.name) ? (
            <span className="cx-installed" aria-label="Installed" title="Installed">
              <IconCheck size={14} />
            </span>
          ) : (
            <IconButton
              label={`Install ${s.name}`}
              title="Install"
              disabled={!host || installing !== null}
              onClick={() => void install(s.name, skillSource(p, s))}
            >
              {installing === s.name ? <Spinner /> : <IconPlus size={14} />}
            </IconButton>
          )}
        </div>
      ))}
    </Section>
  );
}

function McpSection({ onAdd }: { onAdd: () => void }) {
  const client = useQueryClient();
  const { machines, queries } = useMcpLists();
  const { installed, labels } = useSkillMachines();
  const [switching, setSwitching] = useState<Set<string>>(new Set());
  const [error, setError] = useState<Record<string, string>>({});
  const [removing, setRemoving] = useState<string | null>(null);
  const [removeBusy, setRemoveBusy] = useState(false);
  const lists: McpMachineList[] = [];
  const outdated: string[] = [];
  machines.forEach((m, i) => {
    const q = queries[i];
    if (q?.data) lists.push({ host: m.id, name: skillMachineName(m), agents: q.data.agents, servers: q.data.servers });
    else if (q?.isError && isMethodNotFound(q.error)) outdated.push(skillMachineName(m));
  });
  const agents = offeredAgents(lists, new Set(installed.keys()));
  const rows = mcpRows(lists, agents);
  const unsupported = [...new Set(queries.flatMap((q) => q.data?.unsupported ?? []))].filter((a) => installed.has(a));
  const reload = () => void client.invalidateQueries({ queryKey: queryKeys.mcpServers() });
  const toggle = async (name: string, agent: string, on: boolean, hosts: string[]) => {
    const key = `${name}\u0000${agent}`;
    if (switching.has(key)) return;
    setSwitching((s) => new Set(s).add(key));
    setError(({ [name]: _gone, ...rest }) => rest);
    try {
      await linkMcpServer(client, hosts, name, agent, on);
    } catch (err) {
      setError((e) => ({ ...e, [name]: errorText(err) }));
    } finally {
      setSwitching((s) => {
        const next = new Set(s);
        next.delete(key);
        return next;
      });
      reload();
    }
  };
  const remove = async (name: string, hosts: string[]) => {
    setRemoveBusy(true);
    const at = nowMs();
    try {
      await Promise.all(hosts.map((h) => skillApi.mcpRemove(h, name, at)));
    } catch (err) {
      setError((e) => ({ ...e, [name]: errorText(err) }));
    } finally {
      setRemoveBusy(false);
      setRemoving(null);
      reload();
    }
  };
  return (
    <Section
      title="MCP servers"
      subtitle="Written into each agent's own config"
      action={
        <TextButton size={28} disabled={lists.length === 0} onClick={onAdd}>
          Add server
        </TextButton>
      }
    >
      {lists.length > 0 && rows.length === 0 ? <div className="cx-set-empty">None yet.</div> : null}
      {rows.map((r) => (
        <div className="cx-list-row" key={r.name} data-mcp={r.name}>
          <div className="cx-list-main">
            <div className="cx-list-title">{r.name}</div>
            <div className="cx-list-sub cx-mono" title={serverSummary(r.server)}>
              {serverSummary(r.server)}
            </div>
            {error[r.name] ? (
              <div className="cx-error-line">{error[r.name]}</div>
            ) : r.lacking.length > 0 ? (
              <div className="cx-note">Not on {joinNames(r.lacking)}</div>
            ) : null}
            <div className="cx-chip-list">
              {r.chips.map((c) => {
                const label = labels.get(c.agent) ?? c.agent;
                return (
                  <button
                    type="button"
                    key={c.agent}
                    className="cx-chip-btn"
                    data-state={c.state}
                    aria-pressed={c.state === "linked"}
                    aria-label={`${label}: ${linkText[c.state]}`}
                    title={linkText[c.state]}
                    onClick={() => void toggle(r.name, c.agent, c.state !== "linked", r.hosts)}
                  >
                    {label}
                  </button>
                );
              })}
            </div>
          </div>
          <TextButton size={24} onClick={() => setRemoving(r.name)}>
            Remove
          </TextButton>
        </div>
      ))}
      {outdated.length > 0 ? <div className="cx-note">Update Palvenor on {joinNames(outdated)} for MCP servers.</div> : null}
      {unsupported.length > 0 ? (
        <div className="cx-note">{joinNames(unsupported.map((a) => labels.get(a) ?? a))} can't take MCP servers yet.</div>
      ) : null}
      <Confirm
        open={removing !== null}
        onCancel={() => setRemoving(null)}
        title={`Remove ${removing ?? ""}?`}
        body="From every agent's config on every machine."
        action="Remove"
        busyAction="Removing…"
        busy={removeBusy}
        danger
        onConfirm={() => {
          const row = rows.find((r) => r.name === removing);
          if (row) void remove(row.name, row.hosts);
        }}
      />
    </Section>
  );
}

export function SkillsTab() {
  const [installOpen, setInstallOpen] = useState(false);
  const [mcpOpen, setMcpOpen] = useState(false);
  return (
    <>
      <SkillsSection onAdd={() => setInstallOpen(true)} />
      <InYourAgents />
      <Popular />
      <McpSection onAdd={() => setMcpOpen(true)} />
      <InstallSkillDialog open={installOpen} onOpenChange={setInstallOpen} />
      <McpAddDialog open={mcpOpen} onOpenChange={setMcpOpen} />
    </>
  );
}

export default SkillsTab;
