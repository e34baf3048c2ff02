import { describe, expect, it } from "vitest";
import { QuickSwitch, type QuickKey } from "./quickSwitch";

/** Steps: "v" ctrl down, "^" ctrl up, "r" ctrl repeat, a digit or letter pressed with ctrl held,
 * "R<digit>" a repeated digit, "C<digit>" a digit an input method takes (key code 229, as
 * WebKit ends a composition), "t50" time passing, "p" a pointer press, "S" shift down. */
function run(steps: string[], o: { rows?: number; canOpen?: (r: string) => boolean; dialog?: boolean; archivable?: boolean } = {}) {
  const rows = Array.from({ length: o.rows ?? 12 }, (_, i) => `row${i + 1}`);
  const opened: string[] = [];
  const shown: (string[] | null)[] = [];
  let now = 0;
  let timers: { at: number; fn: () => void }[] = [];
  const q = new QuickSwitch<string>({
    mac: false,
    rows: () => rows,
    canOpen: o.canOpen ?? (() => true),
    open: (r) => opened.push(r),
    dialogOpen: () => o.dialog === true,
    canArchiveOpen: () => o.archivable === true,
    show: (r) => shown.push(r === null ? null : [...r]),
    later: (fn, ms) => {
      const t = { at: now + ms, fn };
      timers.push(t);
      return () => {
        timers = timers.filter((x) => x !== t);
      };
    },
  });
  const key = (type: QuickKey["type"], key: string, x: Partial<QuickKey> = {}): QuickKey => ({
    type, key, code: /^[0-9]$/.test(key) ? `Digit${key}` : "", repeat: false, ctrlKey: type === "keydown", metaKey: false,
    altKey: false, shiftKey: false, isComposing: false, ...x,
  });
  for (const s of steps) {
    if (s === "v") q.key(key("keydown", "Control"));
    else if (s === "^") q.key(key("keyup", "Control", { ctrlKey: false }));
    else if (s === "r") q.key(key("keydown", "Control", { repeat: true }));
    else if (s === "p") q.interrupt();
    else if (s === "S") q.key(key("keydown", "Shift", { shiftKey: true }));
    else if (s.startsWith("t")) {
      now += Number(s.slice(1));
      for (const t of timers.filter((x) => x.at <= now)) {
        timers = timers.filter((x) => x !== t);
        t.fn();
      }
    } else if (s.startsWith("R")) q.key(key("keydown", s.slice(1), { repeat: true }));
    else if (s.startsWith("C")) q.key(key("keydown", s.slice(1), { keyCode: 229 }));
    else q.key(key("keydown", s));
  }
  return { opened, shown: shown.map((r) => (r === null ? "hidden" : `${r.length} numbered`)) };
}

describe("the quick switch", () => {
  it.each<[string, string[], Parameters<typeof run>[1], string[], string[]]>([
    ["held 50 ms and let go: no numbers", ["v", "t50", "^", "t100"], {}, [], []],
    ["held 100 ms: the first 10 rows are numbered until let go", ["v", "t100", "^"], {}, [], ["10 numbered", "hidden"]],
    ["0 opens the tenth row", ["v", "t100", "0"], {}, ["row10"], ["10 numbered"]],
    ["a digit opens before the numbers show", ["v", "3"], {}, ["row3"], []],
    ["a repeated digit does not open again", ["v", "2", "R2", "R2"], {}, ["row2"], []],
    ["a missing row does nothing", ["v", "t100", "9"], { rows: 4 }, [], ["4 numbered"]],
    ["a row that cannot open (pending, gone) is not opened", ["v", "1", "2"], { canOpen: (r: string) => r !== "row1" }, ["row2"], []],
    ["another key hides the numbers and blocks digits until let go", ["v", "t100", "k", "1", "^", "v", "t100", "1"], {}, ["row1"],
      ["10 numbered", "hidden", "10 numbered"]],
    ["another key before 100 ms keeps the numbers from showing", ["v", "k", "t100"], {}, [], []],
    ["a key an input method takes blocks instead of opening", ["v", "t100", "C1", "2"], {}, [], ["10 numbered", "hidden"]],
    ["Shift blocks", ["v", "t100", "S", "4"], {}, [], ["10 numbered", "hidden"]],
    ["repeats of the modifier are ignored", ["v", "r", "r", "t100", "r"], {}, [], ["10 numbered"]],
    ["a pointer press hides the numbers", ["v", "t100", "p", "1"], {}, [], ["10 numbered", "hidden"]],
    ["an open dialog blocks", ["v", "t100", "1"], { dialog: true }, [], []],
    ["E passes when the open chat can be archived, and the numbers stay", ["v", "t100", "e", "5"], { archivable: true }, ["row5"], ["10 numbered"]],
    ["E blocks otherwise", ["v", "t100", "e", "5"], {}, [], ["10 numbered", "hidden"]],
  ])("%s", (_name, steps, o, opened, shown) => expect(run(steps, o)).toEqual({ opened, shown }));

  it("Command is the modifier on macOS; Control there is another key", () => {
    const opened: string[] = [];
    const q = new QuickSwitch<string>({
      mac: true, rows: () => ["a", "b"], canOpen: () => true, open: (r) => opened.push(r), dialogOpen: () => false,
      canArchiveOpen: () => false, show: () => {}, later: () => () => {},
    });
    const k = (key: string, x: Partial<QuickKey>): QuickKey => ({
      type: "keydown", key, code: "", repeat: false, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, isComposing: false, ...x,
    });
    q.key(k("Control", { ctrlKey: true }));
    q.key(k("1", { ctrlKey: true, code: "Digit1" }));
    q.key(k("Meta", { metaKey: true }));
    q.key(k("2", { metaKey: true, code: "Digit2" }));
    expect(opened).toEqual(["b"]);
  });
});
