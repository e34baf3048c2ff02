// "Review with…": asks another agent installed on the machine to review a branch, read-only.
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { z } from "zod";
import { reviewApi } from "../../gateway/api/reviews";
import { families } from "../../gateway/queries";
import { ActionMenu, type MenuAction } from "../../ui/menu";
import { errorText } from "../../gateway/model/errors";

const localAgent = z
  .object({ agent_id: z.string().min(1), display_name: z.string().nullable().catch(null), local: z.literal(true), installed: z.boolean().catch(true) })
  .strip();

/** The machine's own installed agents from its collaboration list. */
function installedAgents(v: unknown): Array<{ id: string; name: string }> {
  if (!Array.isArray(v)) return [];
  return v.flatMap((x) => {
    const r = localAgent.safeParse(x);
    return r.success && r.data.installed ? [{ id: r.data.agent_id, name: r.data.display_name || r.data.agent_id }] : [];
  });
}

export function ReviewWith({ hostId, sessionId, checkout, base, onStarted }: {
  hostId: string; sessionId: string; checkout: string | null; base: string | null; onStarted?: () => void;
}) {
  const [open, setOpen] = useState(false);
  const agents = useQuery({ ...families.collabAgents(hostId), enabled: open });
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<{ tone: "good" | "bad"; text: string } | null>(null);
  const start = async (a: { id: string; name: string }) => {
    setBusy(true);
    setStatus(null);
    try {
      await reviewApi.dispatch(hostId, sessionId, a.id, checkout, base);
      setStatus({ tone: "good", text: `${a.name} is reviewing` });
      onStarted?.();
    } catch (e) {
      setStatus({ tone: "bad", text: `Couldn’t start the review: ${errorText(e)}` });
    } finally {
      setBusy(false);
    }
  };
  const list = installedAgents(agents.data);
  let items: MenuAction[];
  if (list.length > 0) items = list.map((a) => ({ label: a.name, onSelect: () => void start(a) }));
  else if (agents.error) items = [{ label: errorText(agents.error), disabled: true }];
  else items = [{ label: agents.data === undefined ? "Looking for agents…" : "No agents installed", disabled: true }];
  return (
    <span className="cx-wts-review-with">
      <ActionMenu
        label="Review with…"
        tooltip="Ask another installed agent to review this branch, read-only"
        trigger={<span className="cx-btn cx-btn-secondary" data-size={24} data-dim={50}>{busy ? "Starting…" : "Review with…"}</span>}
        items={items}
        open={open}
        onOpenChange={setOpen}
        align="start"
      />
      {status ? <span className="cx-wts-status" data-tone={status.tone}>{status.text}</span> : null}
    </span>
  );
}
