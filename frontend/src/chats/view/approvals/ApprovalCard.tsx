// Approval cards: what the agent asks to do, the choices the request allows, and answer forms
// for interaction requests. Every text from the request is drawn as text.
import { useState } from "react";
import { openExternal } from "../../../bridge/links";
import { IconWarning } from "../../../theme/icons";
import { TextButton } from "../../../ui/buttons";
import { VisibleText } from "../../../ui/VisibleText";
import { LazyDiffViewer } from "../../../tools/diff";
import { Markdown } from "../markdown/Markdown";
import {
  cardKindText, interactionKindText, newerAppText, otherKindText, submitText,
  type ApprovalRequest, type ApprovalResponse, type InteractionRequest,
} from "../model/approval";
import {
  buildFields, initialValue, own, questionAnswers, validateForm, validateQuestions, type FieldValue, type FormField, type Json,
} from "../model/approvalForm";
import { prettyJson } from "../model/inputSummary";
import { webAddress } from "../model/urls";
import "./approvals.css";

interface ApprovalCapabilities {
  persist_rules?: boolean;
  cancel_turn?: boolean;
}

interface ApprovalCardProps {
  request: ApprovalRequest;
  resolution: string | null;
  /** Shown without live choices (a request inside a group of finished work). */
  readOnly?: boolean;
  capabilities: ApprovalCapabilities;
  busy: boolean;
  error: string | null;
  onRespond: (response: ApprovalResponse) => void;
}

const cancelTurnOff = "This chat doesn't support cancelling a turn";

/** The first live choice of a waiting card other than `except`'s, where the focus goes on after an answer. */
export function nextApprovalControl(except: string): HTMLElement | null {
  for (const card of document.querySelectorAll<HTMLElement>(".cx-appr:not([data-answered])")) {
    if (card.dataset.approval === except) continue;
    const choice = card.querySelector<HTMLButtonElement>(".cx-appr-actions button:not(:disabled)");
    if (choice) return choice;
  }
  return null;
}

export function ApprovalCard(props: ApprovalCardProps) {
  const s = props.request.subject;
  if (s.type === "interaction" && "request" in s) return <InteractionCard key={props.request.id} {...props} interaction={s.request} />;
  return <PlainApprovalCard {...props} />;
}

function Header({ kind, resolution, title }: { kind: string; resolution: string | null; title?: string }) {
  return (
    <div className="cx-appr-head">
      <IconWarning size={15} />
      <span className="cx-appr-title">{title ? <VisibleText text={title} /> : "Approval requested"}</span>
      <span className="cx-appr-kind">{kind}</span>
      {resolution ? <span className="cx-appr-resolution">{resolution}</span> : null}
    </div>
  );
}

function Footer({ busy, error }: { busy: boolean; error: string | null }) {
  return (
    <>
      {error ? (
        <div className="cx-appr-error" role="alert">
          {error}
        </div>
      ) : null}
      {busy ? <div className="cx-appr-busy">sending…</div> : null}
    </>
  );
}

function PlainApprovalCard({ request, resolution, readOnly = false, capabilities, busy, error, onRespond }: ApprovalCardProps) {
  const s = request.subject;
  const locked = resolution !== null || busy || readOnly;
  const kind = own(cardKindText, s.type) ?? otherKindText;
  const cancelOff = capabilities.cancel_turn === false;
  return (
    <div className="cx-appr" data-answered={resolution !== null || readOnly || undefined} data-approval={request.id}>
      <Header kind={kind} resolution={resolution} />
      <div className="cx-appr-body">
        {s.type === "command" && "argv" in s ? (
          <>
            <pre className="cx-appr-command"><VisibleText text={s.argv.join(" ")} /></pre>
            {s.cwd ? <div className="cx-appr-dim">in <VisibleText text={s.cwd} /></div> : null}
          </>
        ) : s.type === "file_write" && "path" in s ? (
          <>
            <div className="cx-appr-path"><VisibleText text={s.path} /></div>
            {s.diff ? <LazyDiffViewer diff={s.diff.unified} syntheticHunks={s.diff.synthetic_hunks} /> : null}
          </>
        ) : s.type === "tool" && "name" in s ? (
          <>
            <div className="cx-appr-path"><VisibleText text={s.name} /></div>
            <pre className="cx-appr-json"><VisibleText text={prettyJson(s.input)} /></pre>
          </>
        ) : s.type === "question" && "prompt" in s ? (
          <div className="cx-appr-prompt"><VisibleText text={s.prompt} /></div>
        ) : (
          <>
            <div>{newerAppText(s.type)}</div>
            <pre className="cx-appr-json"><VisibleText text={prettyJson("raw" in s ? s.raw : s)} /></pre>
          </>
        )}
        {request.reason ? <div className="cx-appr-reason"><VisibleText text={request.reason} /></div> : null}
      </div>
      {s.type === "question" && "options" in s && s.options.length > 0 ? (
        <div className="cx-appr-actions">
          {s.options.map((o, i) => (
            <TextButton key={i} disabled={locked} onClick={() => onRespond({ type: "allow", scope: { type: "once" }, updated_input: o })}>
              <VisibleText text={o} />
            </TextButton>
          ))}
        </div>
      ) : null}
      <div className="cx-appr-actions">
        <TextButton variant="primary" disabled={locked} onClick={() => onRespond({ type: "allow", scope: { type: "once" } })}>
          Allow once
        </TextButton>
        <TextButton disabled={locked} onClick={() => onRespond({ type: "allow", scope: { type: "session" } })}>
          Allow always
        </TextButton>
        {capabilities.persist_rules
          ? request.suggestions.map((sg, i) => (
              <TextButton
                key={i}
                disabled={locked}
                title="Persist this rule for future turns"
                onClick={() => onRespond({ type: "allow", scope: { type: "persist", rule: sg.rule } })}
              >
                <VisibleText text={sg.label} />
              </TextButton>
            ))
          : null}
        <TextButton disabled={locked} onClick={() => onRespond({ type: "deny" })}>
          Deny
        </TextButton>
        <TextButton disabled={locked || cancelOff} title={cancelOff ? cancelTurnOff : undefined} onClick={() => onRespond({ type: "cancel_turn" })}>
          Cancel turn
        </TextButton>
      </div>
      <Footer busy={busy} error={error} />
    </div>
  );
}

function InteractionCard({ request, interaction, resolution, readOnly = false, capabilities, busy, error, onRespond }: ApprovalCardProps & { interaction: InteractionRequest }) {
  const kind = interaction.kind;
  const fields = kind === "form" ? buildFields(interaction.schema) : null;
  const [selected, setSelected] = useState<Record<string, string[]>>({});
  const [custom, setCustom] = useState<Record<string, string>>({});
  const [values, setValues] = useState<Record<string, FieldValue>>(() =>
    Object.fromEntries((fields ?? []).map((f) => [f.name, initialValue(f)])),
  );
  const [feedback, setFeedback] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const locked = resolution !== null || busy || readOnly;
  const authUrl = kind === "authorization" ? webAddress(interaction.url) : null;
  const cannotSubmit = (kind === "form" && fields === null) || (kind === "authorization" && authUrl === null);
  const cancelOff = capabilities.cancel_turn === false;

  const submit = () => {
    const qError = validateQuestions(interaction.questions, selected, custom);
    if (qError) return setProblem(qError);
    let formValue: Json = null;
    if (kind === "form" && fields) {
      const v = validateForm(fields, values);
      if (!v.ok) return setProblem(v.error);
      formValue = v.value;
    }
    setProblem(null);
    const input: { [k: string]: Json } = {
      answers: questionAnswers(interaction.questions, selected, custom) as unknown as Json,
      fields: formValue,
    };
    if (feedback.trim() !== "") input.feedback = feedback.trim();
    onRespond({ type: "allow", scope: { type: "once" }, updated_input: input });
  };
  const skip = () => onRespond(feedback.trim() !== "" ? { type: "deny", message: feedback.trim() } : { type: "deny" });

  return (
    <div className="cx-appr" data-answered={resolution !== null || readOnly || undefined} data-approval={request.id}>
      <Header kind={own(interactionKindText, kind) ?? otherKindText} resolution={resolution} title={interaction.title} />
      <div className="cx-appr-body">
        {interaction.message ? (
          kind === "plan" ? <Markdown text={interaction.message} /> : <div className="cx-appr-message"><VisibleText text={interaction.message} /></div>
        ) : null}
        {interaction.questions.map((q) => (
          <fieldset key={q.id} className="cx-appr-q" disabled={locked}>
            <legend>
              <VisibleText text={q.prompt} />
              {q.required ? " *" : ""}
            </legend>
            {q.options.map((o) => {
              const sel = own(selected, q.id) ?? [];
              const on = sel.includes(o.id);
              return (
                <label key={o.id} className="cx-appr-opt">
                  <input
                    type={q.multiple ? "checkbox" : "radio"}
                    name={`${request.id}:${q.id}`}
                    checked={on}
                    onChange={() => {
                      setSelected((m) => ({ ...m, [q.id]: q.multiple ? (on ? sel.filter((x) => x !== o.id) : [...sel, o.id]) : [o.id] }));
                      if (!q.multiple) setCustom((m) => ({ ...m, [q.id]: "" }));
                    }}
                  />
                  <span>
                    <span className="cx-appr-opt-label"><VisibleText text={o.label} /></span>
                    {o.description ? <span className="cx-appr-dim"> <VisibleText text={o.description} /></span> : null}
                  </span>
                </label>
              );
            })}
            {q.allow_custom ? (
              <input
                className="cx-appr-input"
                type={q.secret ? "password" : "text"}
                aria-label="Other answer"
                placeholder="Other answer"
                value={own(custom, q.id) ?? ""}
                onChange={(e) => {
                  const text = e.target.value;
                  setCustom((m) => ({ ...m, [q.id]: text }));
                  if (!q.multiple && text !== "") setSelected((m) => ({ ...m, [q.id]: [] }));
                }}
              />
            ) : null}
          </fieldset>
        ))}
        {kind === "form" ? (
          fields === null ? (
            <div className="cx-appr-dim">This form has no supported schema. You can skip it or cancel the turn.</div>
          ) : (
            <div className="cx-appr-form">
              {fields.map((f) => (
                <FieldControl key={f.name} field={f} value={Object.hasOwn(values, f.name) ? (values[f.name] as FieldValue) : initialValue(f)} disabled={locked} onChange={(v) => setValues((m) => ({ ...m, [f.name]: v }))} />
              ))}
            </div>
          )
        ) : null}
        {kind === "authorization" ? (
          authUrl ? (
            <TextButton variant="primary" disabled={locked} onClick={() => void openExternal(authUrl)}>
              Open authorization page
            </TextButton>
          ) : (
            <div className="cx-appr-error">The authorization URL is not a valid http(s) address.</div>
          )
        ) : null}
        {kind === "plan" ? (
          <textarea className="cx-appr-input" rows={3} aria-label="Feedback (optional)" placeholder="Feedback (optional)" value={feedback} disabled={locked} onChange={(e) => setFeedback(e.target.value)} />
        ) : null}
        {request.reason ? <div className="cx-appr-reason"><VisibleText text={request.reason} /></div> : null}
      </div>
      <div className="cx-appr-actions">
        <TextButton variant="primary" disabled={locked || cannotSubmit} onClick={submit}>
          {own(submitText, kind) ?? "Submit"}
        </TextButton>
        <TextButton disabled={locked} onClick={skip}>
          {kind === "plan" ? "Reject" : "Skip"}
        </TextButton>
        <TextButton disabled={locked || cancelOff} title={cancelOff ? cancelTurnOff : undefined} onClick={() => onRespond({ type: "cancel_turn" })}>
          Cancel turn
        </TextButton>
      </div>
      <Footer busy={busy} error={problem ?? error} />
    </div>
  );
}

function FieldControl({ field: f, value, disabled, onChange }: { field: FormField; value: FieldValue; disabled: boolean; onChange: (v: FieldValue) => void }) {
  const label = (
    <span className="cx-appr-field-label">
      {f.label}
      {f.required && f.kind !== "boolean" ? " *" : ""}
    </span>
  );
  const description = f.description ? <span className="cx-appr-dim">{f.description}</span> : null;
  const text = typeof value === "string" ? value : "";
  if (f.kind === "boolean") {
    return (
      <label className="cx-appr-opt">
        <input type="checkbox" checked={value === true} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
        <span>
          {f.label}
          {description}
        </span>
      </label>
    );
  }
  if (f.kind === "choice" || f.kind === "multi_select") {
    const multi = f.kind === "multi_select";
    const chosen = Array.isArray(value) ? value : [];
    return (
      <fieldset className="cx-appr-q" disabled={disabled}>
        <legend>{label}</legend>
        {description}
        {f.options.map((o, i) => {
          const key = `enum:${i}`;
          const on = multi ? chosen.includes(key) : value === key;
          return (
            <label key={key} className="cx-appr-opt">
              <input
                type={multi ? "checkbox" : "radio"}
                name={f.name}
                checked={on}
                onChange={() => onChange(multi ? (on ? chosen.filter((k) => k !== key) : [...chosen, key]) : key)}
              />
              <span>
                {o.label}
                {o.description ? <span className="cx-appr-dim"> <VisibleText text={o.description} /></span> : null}
              </span>
            </label>
          );
        })}
      </fieldset>
    );
  }
  const field = (
    <label className="cx-appr-field">
      {label}
      {description}
      {f.kind === "select" ? (
        <select className="cx-appr-input" value={text} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
          <option value="">Choose…</option>
          {f.options.map((o, i) => (
            <option key={i} value={`enum:${i}`}>
              {o.label}
            </option>
          ))}
        </select>
      ) : f.kind === "array" ? (
        <textarea className="cx-appr-input" rows={3} placeholder="One value per line" value={text} disabled={disabled} onChange={(e) => onChange(e.target.value)} />
      ) : f.kind === "json" ? (
        <textarea className="cx-appr-input cx-appr-mono" rows={5} placeholder="Enter JSON" value={text} disabled={disabled} onChange={(e) => onChange(e.target.value)} />
      ) : (
        <input
          className="cx-appr-input"
          type={f.secret ? "password" : f.kind === "number" || f.kind === "integer" ? "number" : "text"}
          step={f.kind === "integer" ? 1 : f.kind === "number" ? "any" : undefined}
          value={value === null ? "" : text}
          disabled={disabled || value === null}
          onChange={(e) => onChange(e.target.value)}
        />
      )}
    </label>
  );
  if (!(f.secret && f.nullable)) return field;
  // The null toggle has its own label: inside the field's, a click on its text went to the field.
  return (
    <div className="cx-appr-field">
      {field}
      <label className="cx-appr-opt">
        <input type="checkbox" checked={value === null} disabled={disabled} onChange={(e) => onChange(e.target.checked ? null : "")} />
        <span>Use null</span>
      </label>
    </div>
  );
}
