// Answer forms of interaction requests: fields built from a JSON schema, their starting
// values, and the validation that turns the user's entries into the value sent back.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export type FieldKind = "text" | "number" | "integer" | "boolean" | "select" | "choice" | "multi_select" | "array" | "json";

export interface FormOption {
  value: Json;
  label: string;
  description: string | null;
}

export interface FormField {
  name: string;
  label: string;
  description: string | null;
  kind: FieldKind;
  required: boolean;
  secret: boolean;
  nullable: boolean;
  root: boolean;
  hasDefault: boolean;
  defaultValue: Json | undefined;
  options: FormOption[];
  itemType: string | null;
}

/** What a control holds: text, a checkbox state, chosen "enum:" keys, or null ("Use null"). */
export type FieldValue = string | boolean | string[] | null;

const rootFieldName = "__root__";

/** A record's own entry: names from a request ("constructor", "__proto__") never reach what
 * every object inherits. */
export const own = <T,>(rec: Readonly<Record<string, T>>, key: string): T | undefined => (Object.hasOwn(rec, key) ? rec[key] : undefined);

type Schema = Record<string, unknown>;

const isObject = (v: unknown): v is Schema => typeof v === "object" && v !== null && !Array.isArray(v);
const isScalar = (v: unknown): v is null | string | number | boolean =>
  v === null || typeof v === "string" || typeof v === "boolean" || (typeof v === "number" && Number.isFinite(v));

function typeOf(schema: Schema): { type: string | null; nullable: boolean } {
  const t = schema.type;
  if (typeof t === "string") return { type: t === "null" ? null : t, nullable: t === "null" };
  if (Array.isArray(t)) {
    const first = t.find((x) => typeof x === "string" && x !== "null");
    return { type: typeof first === "string" ? first : null, nullable: t.includes("null") };
  }
  return { type: null, nullable: false };
}

function optionsOf(schema: Schema): { kind: "choice" | "select"; options: FormOption[] } | null {
  for (const key of ["oneOf", "anyOf"] as const) {
    const list = schema[key];
    if (Array.isArray(list) && list.length > 0 && list.every((e) => isObject(e) && "const" in e && isScalar(e.const))) {
      return {
        kind: "choice",
        options: (list as Schema[]).map((e) => ({
          value: e.const as Json,
          label: typeof e.title === "string" ? e.title : String(e.const),
          description: typeof e.description === "string" ? e.description : null,
        })),
      };
    }
  }
  const values = schema.enum;
  if (Array.isArray(values) && values.length > 0 && values.every(isScalar)) {
    const names = Array.isArray(schema.enumNames) ? schema.enumNames : [];
    return {
      kind: "select",
      options: values.map((v, i) => ({
        value: v as Json,
        label: typeof names[i] === "string" ? (names[i] as string) : String(v),
        description: null,
      })),
    };
  }
  return null;
}

const simpleItems = new Set(["string", "number", "integer", "boolean"]);

function fieldOf(name: string, schema: Schema, required: boolean, root: boolean): FormField {
  const { type, nullable } = typeOf(schema);
  const hasDefault = "default" in schema;
  const defaultValue = hasDefault ? (schema.default as Json) : undefined;
  const secret = schema.format === "password";
  const field: FormField = {
    name,
    label: typeof schema.title === "string" && schema.title !== "" ? schema.title : name,
    description: typeof schema.description === "string" ? schema.description : null,
    kind: "json",
    required,
    secret,
    nullable,
    root,
    hasDefault,
    defaultValue,
    options: [],
    itemType: null,
  };
  const opts = optionsOf(schema);
  if (opts) {
    field.kind = opts.kind;
    field.options = opts.options;
    return field;
  }
  if (type === "array") {
    const items = isObject(schema.items) ? schema.items : {};
    const itemOpts = optionsOf(items);
    const itemType = typeOf(items).type;
    field.itemType = itemType;
    if (itemOpts) {
      field.kind = "multi_select";
      field.options = itemOpts.options;
    } else if (
      itemType === null ||
      !simpleItems.has(itemType) ||
      (Array.isArray(defaultValue) && defaultValue.length === 0) ||
      (itemType === "string" &&
        Array.isArray(defaultValue) &&
        defaultValue.some((v) => typeof v === "string" && (v === "" || /[\r\n]/.test(v))))
    ) {
      field.kind = "json";
    } else {
      field.kind = "array";
    }
  } else if (type === "string") field.kind = "text";
  else if (type === "number" || type === "integer" || type === "boolean") field.kind = type;
  else field.kind = "json";
  if (nullable && !secret && field.kind !== "multi_select") field.kind = "json";
  return field;
}

/** The fields of a form; null when the request carries no schema object. */
export function buildFields(schema: unknown): FormField[] | null {
  if (!isObject(schema)) return null;
  if (isObject(schema.properties)) {
    const required = new Set(Array.isArray(schema.required) ? schema.required.filter((x) => typeof x === "string") : []);
    return Object.entries(schema.properties).map(([name, prop]) =>
      fieldOf(name, isObject(prop) ? prop : {}, required.has(name), false),
    );
  }
  return [fieldOf(rootFieldName, schema, true, true)];
}

const jsonEqual = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
const enumKey = (i: number) => `enum:${i}`;

function pretty(v: unknown): string {
  try {
    return JSON.stringify(v, null, 2) ?? "";
  } catch {
    return "";
  }
}

/** The value a control starts with. */
export function initialValue(f: FormField): FieldValue {
  if (!f.hasDefault) {
    if (f.kind === "multi_select") return [];
    if (f.kind === "boolean" && f.required) return false;
    return "";
  }
  const d = f.defaultValue;
  if (f.secret && f.nullable && d === null) return null;
  switch (f.kind) {
    case "boolean":
      return typeof d === "boolean" ? d : f.required ? false : "";
    case "select":
    case "choice": {
      const i = f.options.findIndex((o) => jsonEqual(o.value, d));
      return i === -1 ? "" : enumKey(i);
    }
    case "multi_select": {
      if (!Array.isArray(d)) return [];
      const keys: string[] = [];
      f.options.forEach((o, i) => {
        if (d.some((v) => jsonEqual(v, o.value))) keys.push(enumKey(i));
      });
      return keys;
    }
    case "array":
      return Array.isArray(d) ? d.map((v) => (typeof v === "string" ? v : JSON.stringify(v))).join("\n") : "";
    case "json":
      return pretty(d);
    default:
      return d === null || d === undefined ? "" : typeof d === "string" ? d : JSON.stringify(d);
  }
}

type Validation = { ok: true; value: Json } | { ok: false; error: string };

function optionAt(f: FormField, key: unknown): FormOption | undefined {
  if (typeof key !== "string") return undefined;
  const m = /^enum:(\d+)$/.exec(key);
  return m ? f.options[Number(m[1])] : undefined;
}

function parseNumber(text: string, integer: boolean): number | null {
  const t = text.trim();
  if (t === "") return null;
  const n = Number(t);
  if (!Number.isFinite(n) || (integer && !Number.isInteger(n))) return null;
  return n;
}

type Outcome = { skip: true } | { skip: false; value: Json } | { error: string };

function validateField(f: FormField, v: FieldValue): Outcome {
  if (f.kind === "multi_select") {
    const list = Array.isArray(v) ? v : [];
    if (list.length === 0 && !f.required && !f.hasDefault) return { skip: true };
    const chosen = list.map((k) => optionAt(f, k));
    if (chosen.some((o) => o === undefined)) return { error: `Choose valid values for ${f.label}.` };
    return { skip: false, value: chosen.map((o) => (o as FormOption).value) };
  }
  if (v === null) return f.nullable ? { skip: false, value: null } : { error: `${f.label} cannot be null.` };
  if (f.kind === "boolean") {
    if (v === "") return { skip: true };
    return { skip: false, value: v === true || v === "true" };
  }
  const text = typeof v === "string" ? v : Array.isArray(v) ? v.join("\n") : String(v);
  if (text.trim() === "") {
    if (f.kind === "text" && (f.required || f.hasDefault)) return { skip: false, value: "" };
    if (f.kind === "array" && f.required) return { skip: false, value: [] };
    if (f.required) return { error: `${f.label} is required.` };
    return { skip: true };
  }
  switch (f.kind) {
    case "select":
    case "choice": {
      const o = optionAt(f, text);
      return o ? { skip: false, value: o.value } : { error: `Choose a valid value for ${f.label}.` };
    }
    case "number":
    case "integer": {
      const n = parseNumber(text, f.kind === "integer");
      return n === null ? { error: `${f.label} must be a valid ${f.kind}.` } : { skip: false, value: n };
    }
    case "array": {
      const lines = text.split("\n");
      if (f.itemType === "string") return { skip: false, value: lines };
      const out: Json[] = [];
      for (const line of lines) {
        const t = line.trim();
        if (t === "") continue;
        if (f.itemType === "boolean") {
          if (t !== "true" && t !== "false") return { error: `${f.label} contains an invalid list value.` };
          out.push(t === "true");
        } else {
          const n = parseNumber(t, f.itemType === "integer");
          if (n === null) return { error: `${f.label} contains an invalid list value.` };
          out.push(n);
        }
      }
      return { skip: false, value: out };
    }
    case "json":
      try {
        return { skip: false, value: JSON.parse(text) as Json };
      } catch {
        return { error: `${f.label} must contain valid JSON.` };
      }
    default:
      return { skip: false, value: text };
  }
}

/** Validates every field in order; the first failure is the error. */
export function validateForm(fields: FormField[], values: Record<string, FieldValue>): Validation {
  const out: Array<[string, Json]> = [];
  for (const f of fields) {
    const r = validateField(f, Object.hasOwn(values, f.name) ? (values[f.name] as FieldValue) : initialValue(f));
    if ("error" in r) return { ok: false, error: r.error };
    if (f.root) return { ok: true, value: r.skip ? null : r.value };
    if (!r.skip) out.push([f.name, r.value]);
  }
  // Built from entries: a field named "__proto__" stays an entry of its own.
  return { ok: true, value: Object.fromEntries(out) };
}

export interface Question {
  id: string;
  prompt: string;
  required: boolean;
  multiple: boolean;
  allow_custom: boolean;
  secret: boolean;
  options: Array<{ id: string; label: string; description: string | null }>;
}

interface QuestionAnswer {
  selected: string[];
  text?: string;
}

/** The first question whose answer does not fit, as its message; null when all fit. */
export function validateQuestions(
  questions: Question[],
  selected: Record<string, string[]>,
  custom: Record<string, string>,
): string | null {
  for (const q of questions) {
    const sel = own(selected, q.id) ?? [];
    const text = (own(custom, q.id) ?? "").trim();
    if (q.required && sel.length === 0 && text === "") return `${q.prompt} requires an answer.`;
    if (!q.multiple && sel.length > 0 && text !== "") return `${q.prompt} accepts one option or a custom answer, not both.`;
  }
  return null;
}

export function questionAnswers(
  questions: Question[],
  selected: Record<string, string[]>,
  custom: Record<string, string>,
): Record<string, QuestionAnswer> {
  return Object.fromEntries(
    questions.map((q) => {
      const text = (own(custom, q.id) ?? "").trim();
      const sel = own(selected, q.id) ?? [];
      return [q.id, text === "" ? { selected: sel } : { selected: sel, text }];
    }),
  );
}
