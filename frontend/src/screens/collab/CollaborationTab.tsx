// Options → Collaboration: what agents on a machine may do with other agents, and which other
// machines they can reach through linked gateways.
import { useEffect, useRef, useState } from "react";
import { useQueries, useQuery, useQueryClient } from "@tanstack/react-query";
import { collabLink } from "../../bridge/commands";
import { collabApi, saveCollabSettings } from "../../gateway/api/collab";
import { collabLinks, collabSettings } from "../../gateway/api/screens";
import { families } from "../../gateway/queries";
import { errorText } from "../../gateway/model/errors";
import { TextButton } from "../../ui/buttons";
import { errorToast, toast } from "../../ui/toasts";
import { Choice, Row, Section, Switch } from "../../ui/kit";
import { useMachines } from "../../chats";
import {
  collabSubtitle, externalHint, linkHint, linkOf, renewalTarget, shownMachine, type CollabSettings, type Identity,
} from "../model/collab";
import { queryKeys } from "../../gateway/keys";

const settingsKey = queryKeys.collabSettings;
const linksKey = queryKeys.collabLinks;

function useCollabMachines() {
  return useMachines().map((m) => ({ ...m, up: m.health === "up" }));
}

export function CollaborationTab() {
  const client = useQueryClient();
  const machines = useCollabMachines();
  const shown = shownMachine(machines);
  const host = shown?.id ?? "";
  const up = !!shown?.up;
  const settings = useQuery({
    queryKey: settingsKey(host),
    queryFn: async () => collabSettings(await collabApi.settings(host)),
    enabled: up,
    staleTime: 60_000,
    retry: false,
  });
  const links = useQuery({
    queryKey: linksKey(host),
    queryFn: async () => collabLinks(await collabApi.links(host)),
    enabled: up,
    staleTime: 30_000,
    retry: false,
  });
  const connected = machines.filter((m) => m.up);
  const identityQueries = useQueries({
    queries: connected.map((m) => families.collabIdentity(m.id)),
  });
  const identities = new Map<string, Identity>();
  const identityLoading = new Set<string>();
  connected.forEach((m, i) => {
    const q = identityQueries[i];
    if (q?.data) identities.set(m.id, q.data);
    else if (q?.isPending) identityLoading.add(m.id);
  });

  const [askGlobal, setAskGlobal] = useState(false);
  const [pending, setPending] = useState<Map<string, boolean>>(new Map());
  const [renewing, setRenewing] = useState(false);
  const renewed = useRef(new Set<string>());
  const latest = useRef(0);
  const others = machines.filter((m) => m.id !== host);
  const reloadLinks = (a: string, b: string) => {
    void client.invalidateQueries({ queryKey: linksKey(a) });
    void client.invalidateQueries({ queryKey: linksKey(b) });
  };

  // A link made before links were scoped still carries the full pairing: renew it, once per pair.
  const linkList = links.data;
  const target = shown && linkList && !renewing ? renewalTarget(others, identities, linkList, renewed.current) : null;
  useEffect(() => {
    if (!target || !shown) return;
    renewed.current.add(target.id);
    const renew = async () => {
      setRenewing(true);
      try {
        await collabLink(shown.id, target.id, true);
        toast(`Updated the link to ${target.name}: agents there no longer hold this machine’s full pairing`);
        reloadLinks(shown.id, target.id);
      } catch (err) {
        errorToast(`Couldn’t update the link to ${target.name}: ${errorText(err)}`);
      } finally {
        setRenewing(false);
      }
    };
    void renew();
    // Each pair is renewed once; the set above keeps a re-render from starting it again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [target?.id, shown?.id]);

  if (!shown) {
    return (
      <Section title="Collaboration">
        <div className="cx-set-empty">No machine yet.</div>
      </Section>
    );
  }
  const name = shown.id === "local" ? "this machine" : shown.name;
  const s = settings.data;
  const ready = up && !!s;

  const change = async (patch: Partial<CollabSettings>) => {
    if (!client.getQueryData(settingsKey(host))) return;
    const seq = ++latest.current;
    try {
      await saveCollabSettings(client, host, patch, () => seq === latest.current);
    } catch (err) {
      errorToast(`Couldn’t save: ${errorText(err)}`);
    }
  };

  const setLink = async (m: (typeof others)[number], on: boolean) => {
    if (pending.has(m.id)) return;
    setPending((p) => new Map(p).set(m.id, on));
    try {
      await collabLink(host, m.id, on);
      if (on) toast(`Linked ${m.name} both ways`);
      else toast(`Unlinked ${m.name}`, { label: "Undo", onClick: () => void setLink(m, true) });
    } catch (err) {
      errorToast(`Couldn’t ${on ? "link" : "unlink"} ${m.name}: ${errorText(err)}`);
    } finally {
      reloadLinks(host, m.id);
      await client.refetchQueries({ queryKey: linksKey(host) }).catch(() => undefined);
      setPending((p) => {
        const next = new Map(p);
        next.delete(m.id);
        return next;
      });
    }
  };

  const enabledHint = !up
    ? `${shown.name} isn’t connected.`
    : settings.isError
      ? errorText(settings.error)
      : s && !s.enabled
        ? "Off: every dispatch is refused."
        : undefined;
  const busy = renewing || pending.size > 0;

  return (
    <>
      <Section title="Collaboration" subtitle={collabSubtitle(shown)}>
        <Row label="Let agents dispatch other agents" hint={enabledHint}>
          <Switch label="Let agents dispatch other agents" checked={!!s?.enabled} disabled={!ready} onChange={(on) => void change({ enabled: on })} />
        </Row>
        <Row
          label="Agents reach any chat"
          stack={askGlobal}
          hint={
            askGlobal ? (
              <div className="cx-confirm-group" role="group" aria-label="Turn on global access">
                <div className="cx-set-label-text">Turn on global access</div>
                <div>
                  Agents in any chat can find, read and message every chat on {name} and linked machines. Approvals don’t change.
                </div>
                <div className="cx-form-line">
                  <TextButton
                    variant="primary"
                    size={24}
                    onClick={() => {
                      setAskGlobal(false);
                      void change({ global_access: true });
                    }}
                  >
                    Turn on
                  </TextButton>
                  <TextButton size={24} onClick={() => setAskGlobal(false)}>
                    Cancel
                  </TextButton>
                </div>
              </div>
            ) : s && !s.global_access ? (
              "Off: only a chat’s parent, children and siblings."
            ) : undefined
          }
        >
          <Switch
            label="Agents reach any chat"
            checked={!!s?.global_access}
            disabled={!ready}
            onChange={(on) => (on ? setAskGlobal(true) : void change({ global_access: false }))}
          />
        </Row>
        <Row label="Agent-started chats at once" hint="Per chat you started, counting every chat launched from it.">
          <select
            className="cx-input"
            aria-label="Agent-started chats at once"
            disabled={!ready}
            value={s?.max_children ?? 8}
            onChange={(e) => void change({ max_children: Number(e.target.value) })}
          >
            {Array.from({ length: 16 }, (_, i) => i + 1).map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </Row>
        <Row label="Agent chats work in" hint="When a dispatch doesn’t say: the starting chat’s folder, or a worktree off its branch." stack>
          <Choice
            label="Agent chats work in"
            disabled={!ready}
            value={s?.default_workspace ?? "shared"}
            options={[
              { value: "shared", label: "Same folder" },
              { value: "worktree", label: "Own worktree" },
            ]}
            onChange={(v) => void change({ default_workspace: v })}
          />
        </Row>
        <Row
          label="Outside assistants"
          hint={
            <>
              {externalHint(name)}
              {s?.external === "auto" ? <div className="cx-warn">Their commands run without asking.</div> : null}
            </>
          }
          stack
        >
          <Choice
            label="Outside assistants"
            disabled={!ready}
            value={s?.external ?? "ask"}
            options={[
              { value: "off", label: "Off" },
              { value: "ask", label: "Ask" },
              { value: "auto", label: "Auto" },
            ]}
            onChange={(v) => void change({ external: v })}
          />
        </Row>
      </Section>
      {others.length > 0 ? (
        <Section title="Linked machines" subtitle={`Agents on ${name} can dispatch to, and message, the machines switched on.`}>
          {others.map((m) => {
            const identity = identities.get(m.id);
            const link = linkList ? linkOf(linkList, identity, m.name) : null;
            const on = pending.get(m.id) ?? !!link;
            const label = `Agents here can use ${m.name}`;
            return (
              <Row key={m.id} label={label} hint={linkHint({ up: m.up, identityLoading: identityLoading.has(m.id), link, on }) || undefined}>
                <Switch
                  label={label}
                  checked={on}
                  disabled={busy || !m.up || !up || !identity}
                  onChange={(next) => void setLink(m, next)}
                />
              </Row>
            );
          })}
        </Section>
      ) : null}
    </>
  );
}

export default CollaborationTab;
