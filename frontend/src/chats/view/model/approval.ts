// Approval requests as the gateway reports them, validated field by field, and the answers
// the cards send back.
import { z } from "zod";
import type { Json, Question } from "./approvalForm";

const text = z.string().catch("");
const optText = z.string().nullable().optional().catch(null).transform((v) => v ?? null);
const bool = z.boolean().optional().catch(false).transform((v) => v ?? false);

const questionSchema = z.object({
  id: z.union([z.string(), z.number()]).transform(String),
  prompt: text.optional().transform((v) => v ?? ""),
  required: bool,
  multiple: bool,
  allow_custom: bool,
  secret: bool,
  options: z
    .array(
      z.object({
        id: z.union([z.string(), z.number()]).transform(String),
        label: text.optional().transform((v) => v ?? ""),
        description: optText,
      }),
    )
    .catch([])
    .optional()
    .transform((v) => v ?? []),
});

export interface InteractionRequest {
  kind: "questions" | "plan" | "form" | "authorization" | string;
  title: string;
  message: string;
  questions: Question[];
  schema: unknown;
  url: string | null;
}

export type ApprovalSubject =
  | { type: "command"; argv: string[]; cwd: string }
  | { type: "file_write"; path: string; diff: { unified: string; synthetic_hunks: boolean } | null }
  | { type: "tool"; name: string; input: unknown }
  | { type: "question"; prompt: string; options: string[] }
  | { type: "interaction"; request: InteractionRequest }
  | { type: string; raw: unknown };

export interface ApprovalRequest {
  id: string;
  subject: ApprovalSubject;
  reason: string | null;
  suggestions: Array<{ label: string; rule: Json }>;
}

export type ApprovalResponse =
  | { type: "allow"; scope: { type: "once" } | { type: "session" } | { type: "persist"; rule: Json }; updated_input?: Json }
  | { type: "deny"; message?: string }
  | { type: "cancel_turn" };

export const cardKindText: Record<string, string> = {
  command: "Wants to run a command",
  file_write: "Wants to write a file",
  tool: "Wants to use a tool",
  question: "Needs an answer",
  interaction: "Needs your input",
};
export const otherKindText = "Needs a decision";

export const interactionKindText: Record<string, string> = {
  questions: "Needs your answers",
  plan: "Plan review",
  form: "Needs information",
  authorization: "Needs authorization",
};

export const submitText: Record<string, string> = {
  questions: "Submit answers",
  plan: "Approve plan",
  form: "Submit",
  authorization: "Continue",
};

export const newerAppText = (kind: string) => `This item needs a newer app to display (kind: ${kind}).`;

const record = z.record(z.unknown());

function subjectOf(raw: unknown): ApprovalSubject {
  const r = record.safeParse(raw);
  if (!r.success) return { type: "unknown", raw };
  const s = r.data;
  const type = typeof s.type === "string" ? s.type : "unknown";
  switch (type) {
    case "command":
      return {
        type,
        argv: z.array(z.string()).catch([]).parse(s.argv),
        cwd: text.parse(s.cwd),
      };
    case "file_write": {
      const d = z.object({ unified: z.string(), synthetic_hunks: bool }).nullable().catch(null).parse(s.diff ?? null);
      return { type, path: text.parse(s.path), diff: d };
    }
    case "tool":
      return { type, name: text.parse(s.name), input: s.input ?? null };
    case "question":
      return { type, prompt: text.parse(s.prompt), options: z.array(z.string()).catch([]).parse(s.options ?? []) };
    case "interaction": {
      const q = record.catch({}).parse(s.request);
      return {
        type,
        request: {
          kind: text.parse(q.kind),
          title: text.parse(q.title),
          message: text.parse(q.message),
          questions: z.array(z.unknown()).catch([]).parse(q.questions ?? [])
            .flatMap((x) => {
              const p = questionSchema.safeParse(x);
              return p.success ? [p.data] : [];
            }),
          schema: q.schema ?? null,
          url: typeof q.url === "string" ? q.url : null,
        },
      };
    }
    default:
      return { type, raw };
  }
}

/** Validates a request; null when it has no id. */
export function parseApprovalRequest(raw: unknown): ApprovalRequest | null {
  const r = record.safeParse(raw);
  if (!r.success) return null;
  const id = r.data.id;
  if (typeof id !== "string" && typeof id !== "number") return null;
  const suggestions = z
    .array(z.object({ label: z.string(), rule: z.unknown() }))
    .catch([])
    .parse(r.data.suggestions ?? [])
    .map((s) => ({ label: s.label, rule: (s.rule ?? null) as Json }));
  return {
    id: String(id),
    subject: subjectOf(r.data.subject),
    reason: typeof r.data.reason === "string" && r.data.reason !== "" ? r.data.reason : null,
    suggestions,
  };
}

/** The one-line subject of a request inside a group of details. */
export function subjectLine(s: ApprovalSubject): string {
  if (s.type === "command" && "argv" in s) return s.argv.join(" ");
  if (s.type === "file_write" && "path" in s) return s.path;
  if (s.type === "tool" && "name" in s) return s.name;
  if (s.type === "question" && "prompt" in s) return s.prompt;
  return "approval";
}
