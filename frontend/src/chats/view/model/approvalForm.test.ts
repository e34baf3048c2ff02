import { describe, expect, it } from "vitest";
import {
  buildFields, initialValue, questionAnswers, validateForm, validateQuestions, type FieldValue, type Question,
} from "./approvalForm";
import { parseApprovalRequest } from "./approval";

const only = (schema: unknown) => {
  const f = buildFields(schema);
  if (!f?.[0]) throw new Error("no field");
  return f[0];
};

describe("fields from a schema", () => {
  it.each([
    { name: "string", schema: { type: "string" }, kind: "text" },
    { name: "password", schema: { type: "string", format: "password" }, kind: "text", secret: true },
    { name: "number", schema: { type: "number" }, kind: "number" },
    { name: "integer", schema: { type: "integer" }, kind: "integer" },
    { name: "boolean", schema: { type: "boolean" }, kind: "boolean" },
    { name: "object", schema: { type: "object" }, kind: "json" },
    { name: "no type", schema: {}, kind: "json" },
    { name: "first non-null of a type list, nullable", schema: { type: ["null", "integer"] }, kind: "json", nullable: true },
    { name: "nullable password stays a password", schema: { type: ["string", "null"], format: "password" }, kind: "text", nullable: true, secret: true },
    { name: "enum", schema: { type: "string", enum: ["a", "b"] }, kind: "select" },
    { name: "nullable enum keeps its options", schema: { type: ["string", "null"], enum: ["a", null] }, kind: "select", nullable: true },
    { name: "enum of objects is not options", schema: { enum: [{ a: 1 }] }, kind: "json" },
    { name: "oneOf consts", schema: { oneOf: [{ const: 1, title: "One" }, { const: 2 }] }, kind: "choice" },
    { name: "anyOf with one non-const entry", schema: { type: "string", anyOf: [{ const: "a" }, { type: "string" }] }, kind: "text" },
    { name: "array of enum items", schema: { type: "array", items: { enum: ["x", "y"] } }, kind: "multi_select" },
    { name: "array of strings", schema: { type: "array", items: { type: "string" } }, kind: "array" },
    { name: "array of objects", schema: { type: "array", items: { type: "object" } }, kind: "json" },
    { name: "array without items", schema: { type: "array" }, kind: "json" },
    { name: "array with an empty default", schema: { type: "array", items: { type: "number" }, default: [] }, kind: "json" },
    { name: "string array whose default has a line break", schema: { type: "array", items: { type: "string" }, default: ["a\nb"] }, kind: "json" },
    { name: "string array whose default has an empty text", schema: { type: "array", items: { type: "string" }, default: [""] }, kind: "json" },
  ])("$name → $kind", ({ schema, kind, secret, nullable }) => {
    const f = only(schema);
    expect(f.kind).toBe(kind);
    expect(f.secret).toBe(secret ?? false);
    expect(f.nullable).toBe(nullable ?? false);
  });

  it("one field per property in order, with titles, requirements and labels from enumNames", () => {
    const fields = buildFields({
      type: "object",
      required: ["b"],
      properties: {
        a: { type: "string", title: "First" },
        b: { type: "string", enum: ["x", "y"], enumNames: ["Ex"] },
      },
    });
    expect(fields?.map((f) => [f.name, f.label, f.required, f.root])).toEqual([
      ["a", "First", false, false],
      ["b", "b", true, false],
    ]);
    expect(fields?.[1]?.options.map((o) => o.label)).toEqual(["Ex", "y"]);
  });

  it.each([[null], ["text"], [[1]]])("no schema object (%j) gives no form", (schema) => expect(buildFields(schema)).toBeNull());
});

describe("starting values", () => {
  it.each<{ name: string; schema: object; value: FieldValue; required?: boolean }>([
    { name: "text without default", schema: { type: "string" }, value: "" },
    { name: "optional boolean untouched", schema: { type: "boolean" }, value: "" },
    { name: "required boolean false", schema: { type: "boolean" }, value: false, required: true },
    { name: "boolean default", schema: { type: "boolean", default: true }, value: true },
    { name: "multi select empty", schema: { type: "array", items: { enum: ["a"] } }, value: [] },
    { name: "select default matched", schema: { enum: ["a", "b"], default: "b" }, value: "enum:1" },
    { name: "select default unmatched", schema: { enum: ["a", "b"], default: "c" }, value: "" },
    { name: "choice default by JSON equality", schema: { oneOf: [{ const: 1 }, { const: 2 }], default: 2 }, value: "enum:1" },
    { name: "multi select default", schema: { type: "array", items: { enum: ["a", "b", "c"] }, default: ["c", "a", "z"] }, value: ["enum:0", "enum:2"] },
    { name: "array default one per line", schema: { type: "array", items: { type: "integer" }, default: [1, 2] }, value: "1\n2" },
    { name: "json default pretty", schema: { type: "object", default: { a: 1 } }, value: '{\n  "a": 1\n}' },
    { name: "number default as text", schema: { type: "number", default: 2.5 }, value: "2.5" },
    { name: "secret nullable null default", schema: { type: ["string", "null"], format: "password", default: null }, value: null },
  ])("$name", ({ schema, value, required }) => {
    const f = buildFields({ type: "object", required: required ? ["f"] : [], properties: { f: schema } })?.[0];
    if (!f) throw new Error("no field");
    expect(initialValue(f)).toEqual(value);
  });
});

describe("validation", () => {
  const form = (prop: object, required = false) => buildFields({ type: "object", required: required ? ["f"] : [], properties: { f: { title: "F", ...prop } } }) ?? [];
  it.each<{ name: string; prop: object; required?: boolean; value?: FieldValue; out?: unknown; error?: string }>([
    { name: "optional empty text left out", prop: { type: "string" }, value: "", out: {} },
    { name: "required empty text sends empty", prop: { type: "string" }, required: true, value: "", out: { f: "" } },
    { name: "empty text with default sends empty", prop: { type: "string", default: "x" }, value: "", out: { f: "" } },
    { name: "required empty number fails", prop: { type: "number" }, required: true, value: "", error: "F is required." },
    { name: "number parsed", prop: { type: "number" }, value: " 2.5 ", out: { f: 2.5 } },
    { name: "number not finite", prop: { type: "number" }, value: "1e400", error: "F must be a valid number." },
    { name: "integer not whole", prop: { type: "integer" }, value: "1.5", error: "F must be a valid integer." },
    { name: "boolean untouched left out", prop: { type: "boolean" }, value: "", out: {} },
    { name: "boolean false sent", prop: { type: "boolean" }, value: false, out: { f: false } },
    { name: "select unknown index", prop: { enum: ["a"] }, value: "enum:5", error: "Choose a valid value for F." },
    { name: "select value", prop: { enum: ["a", 3] }, value: "enum:1", out: { f: 3 } },
    { name: "required select empty", prop: { enum: ["a"] }, required: true, value: "", error: "F is required." },
    { name: "multi select optional empty skipped", prop: { type: "array", items: { enum: ["a"] } }, value: [], out: {} },
    { name: "multi select required empty sends list", prop: { type: "array", items: { enum: ["a"] } }, required: true, value: [], out: { f: [] } },
    { name: "multi select values", prop: { type: "array", items: { enum: ["a", "b"] } }, value: ["enum:1", "enum:0"], out: { f: ["b", "a"] } },
    { name: "multi select bad key", prop: { type: "array", items: { enum: ["a"] } }, value: ["x"], error: "Choose valid values for F." },
    { name: "null on non-nullable", prop: { type: "string", format: "password" }, value: null, error: "F cannot be null." },
    { name: "null on nullable password", prop: { type: ["string", "null"], format: "password" }, value: null, out: { f: null } },
    { name: "string array keeps every line", prop: { type: "array", items: { type: "string" } }, value: "a\n\n b", out: { f: ["a", "", " b"] } },
    { name: "number array drops blank lines", prop: { type: "array", items: { type: "number" } }, value: "1\n\n 2 ", out: { f: [1, 2] } },
    { name: "number array bad value", prop: { type: "array", items: { type: "integer" } }, value: "1\n2.5", error: "F contains an invalid list value." },
    { name: "boolean array", prop: { type: "array", items: { type: "boolean" } }, value: "true\nfalse", out: { f: [true, false] } },
    { name: "required empty array sends empty list", prop: { type: "array", items: { type: "number" } }, required: true, value: "", out: { f: [] } },
    { name: "json parsed", prop: { type: "object" }, value: '{"a":[1]}', out: { f: { a: [1] } } },
    { name: "json invalid", prop: { type: "object" }, value: "{", error: "F must contain valid JSON." },
  ])("$name", ({ prop, required, value, out, error }) => {
    const fields = form(prop, required);
    const r = validateForm(fields, value === undefined ? {} : { f: value });
    expect(r).toEqual(error ? { ok: false, error } : { ok: true, value: out });
  });

  it("a nullable string root schema is one JSON field whose null is the whole result", () => {
    const fields = buildFields({ type: ["string", "null"] }) ?? [];
    expect(fields.map((f) => [f.name, f.kind, f.root, f.required])).toEqual([["__root__", "json", true, true]]);
    expect(validateForm(fields, { __root__: "null" })).toEqual({ ok: true, value: null });
    expect(validateForm(fields, { __root__: '"x"' })).toEqual({ ok: true, value: "x" });
    expect(validateForm(fields, { __root__: "" })).toEqual({ ok: false, error: "__root__ is required." });
  });

  it("stops at the first failing field in order", () => {
    const fields = buildFields({ type: "object", required: ["a", "b"], properties: { a: { type: "number" }, b: { type: "number" } } }) ?? [];
    expect(validateForm(fields, { a: "x", b: "" })).toEqual({ ok: false, error: "a must be a valid number." });
  });
});

describe("questions", () => {
  const q = (over: Partial<Question>): Question => ({
    id: "q", prompt: "Pick", required: false, multiple: false, allow_custom: true, secret: false, options: [], ...over,
  });
  it.each<{ name: string; qs: Question[]; sel: Record<string, string[]>; custom: Record<string, string>; error: string | null }>([
    { name: "required unanswered", qs: [q({ required: true })], sel: {}, custom: {}, error: "Pick requires an answer." },
    { name: "required with custom text", qs: [q({ required: true })], sel: {}, custom: { q: " mine " }, error: null },
    { name: "single with both", qs: [q({})], sel: { q: ["a"] }, custom: { q: "x" }, error: "Pick accepts one option or a custom answer, not both." },
    { name: "multiple with both", qs: [q({ multiple: true })], sel: { q: ["a", "b"] }, custom: { q: "x" }, error: null },
    { name: "blank custom text counts as none", qs: [q({})], sel: { q: ["a"] }, custom: { q: "   " }, error: null },
  ])("$name", ({ qs, sel, custom, error }) => {
    expect(validateQuestions(qs, sel, custom)).toBe(error);
  });

  it("answers carry text only when a custom answer was typed", () => {
    const qs = [q({ id: "a" }), q({ id: "b", multiple: true })];
    expect(questionAnswers(qs, { a: ["o1"], b: ["o1", "o2"] }, { b: " more " })).toEqual({
      a: { selected: ["o1"] },
      b: { selected: ["o1", "o2"], text: "more" },
    });
  });
});

describe("approval requests from the gateway", () => {
  it.each([
    { name: "command", raw: { id: 7, subject: { type: "command", argv: ["ls", "-la"], cwd: "/w" } }, type: "command" },
    { name: "bad argv becomes empty", raw: { id: "a", subject: { type: "command", argv: "rm -rf", cwd: 1 } }, type: "command" },
    { name: "unknown subject kept raw", raw: { id: "a", subject: { type: "future", x: 1 } }, type: "future" },
    { name: "missing subject", raw: { id: "a" }, type: "unknown" },
  ])("$name", ({ raw, type }) => {
    const r = parseApprovalRequest(raw);
    expect(r?.subject.type).toBe(type);
    expect(typeof r?.id).toBe("string");
  });

  it("drops malformed questions and suggestions, keeps the good ones", () => {
    const r = parseApprovalRequest({
      id: "x",
      reason: "",
      suggestions: [{ label: "Always ls", rule: { argv: ["ls"] } }],
      subject: { type: "interaction", request: { kind: "questions", title: "T", questions: [{ id: "q1", prompt: "P", options: [{ id: "o", label: "O" }] }, "junk"] } },
    });
    expect(r?.reason).toBeNull();
    expect(r?.suggestions).toEqual([{ label: "Always ls", rule: { argv: ["ls"] } }]);
    const s = r?.subject;
    expect(s && "request" in s ? s.request.questions.map((x) => x.id) : []).toEqual(["q1"]);
    expect(parseApprovalRequest({ subject: {} })).toBeNull();
    expect(parseApprovalRequest("nope")).toBeNull();
  });
});
