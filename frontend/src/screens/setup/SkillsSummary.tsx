// The skills of one machine in the setup wizard: the managed set every agent gets, and what
// its agents already have on their own (read and grouped as the Skills tab does).
import { useQuery } from "@tanstack/react-query";
import { skillApi } from "../../gateway/api/skills";
import { skillsList } from "../../gateway/api/screens";
import { agentSkillGroups, capitalised } from "../model/skills";
import type { RuntimeRow } from "../../machines/model";
import { queryKeys } from "../../gateway/keys";

export function SkillsSummary({ host, name, rows }: { host: string; name: string; rows: readonly RuntimeRow[] }) {
  const { data: list } = useQuery({ queryKey: queryKeys.skills(host), queryFn: async () => skillsList(await skillApi.list(host)), staleTime: 30_000, retry: false });
  if (!list) return null;
  const labels = new Map(rows.filter((r) => r.installed).map((r) => [r.vantrel, r.label]));
  const groups = agentSkillGroups([{ id: host, name }], new Map([[host, list]]), labels);
  const any = list.skills.length > 0 || groups.length > 0;
  return (
    <section className="cx-m-skills" aria-label="Skills">
      <div className="cx-m-section-head">
        <h3 className="cx-m-h3">Skills</h3>
        <span className="cx-m-dim">{any ? "More in Options → Skills" : "None yet; add some in Options → Skills"}</span>
      </div>
      {list.skills.length > 0 ? (
        <div className="cx-m-skill-line">
          <span className="cx-m-skill-who">Every agent</span>
          {list.skills.map((s) => (
            <span key={s.name} className="cx-m-chip-skill" title={s.description || undefined}>
              {s.name}
            </span>
          ))}
        </div>
      ) : null}
      {groups.map((g) => (
        <div key={g.label} className="cx-m-skill-line">
          <span className="cx-m-skill-who">{g.label}</span>
          {g.skills.map((s) => (
            <span key={`${s.origin}\u0000${s.name}`} className="cx-m-chip-skill" title={`${capitalised(s.origin)}${s.description ? `\n${s.description}` : ""}`}>
              {s.name}
            </span>
          ))}
        </div>
      ))}
    </section>
  );
}
