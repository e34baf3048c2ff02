// Prints the import graph of src/ by top folder (folder -> folders it imports) and the import
// cycles among folders and among files. With --check (npm run lint) it exits non-zero on a cycle
// among files; the folders' direction is eslint's layer rule.
// Test files are left out: they may reach across folders to set up what they test.
import { readdirSync, readFileSync, existsSync, statSync } from "node:fs";
import { join, relative, dirname, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..", "src");
const isSource = (name) => /\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name) && !name.endsWith(".d.ts");

function listFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return listFiles(path);
    return isSource(entry.name) ? [path] : [];
  });
}

function resolveImport(from, spec) {
  if (!spec.startsWith(".")) return null;
  const base = resolve(dirname(from), spec);
  const candidates = [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")];
  return candidates.find((path) => existsSync(path) && statSync(path).isFile() && isSource(path)) ?? null;
}

const topFolder = (file) => {
  const parts = relative(root, file).split(sep);
  return parts.length > 1 ? parts[0] : "(root)";
};

// Strongly connected components with more than one member, or a member importing itself.
function cycles(nodes, edges) {
  let index = 0;
  const indexOf = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const found = [];
  const visit = (start) => {
    // Iterative Tarjan: the file graph is deep enough to make recursion a risk.
    const work = [[start, 0]];
    indexOf.set(start, index);
    low.set(start, index++);
    stack.push(start);
    onStack.add(start);
    while (work.length > 0) {
      const frame = work[work.length - 1];
      const [node, next] = frame;
      const targets = [...(edges.get(node) ?? [])];
      if (next < targets.length) {
        frame[1]++;
        const target = targets[next];
        if (!indexOf.has(target)) {
          indexOf.set(target, index);
          low.set(target, index++);
          stack.push(target);
          onStack.add(target);
          work.push([target, 0]);
        } else if (onStack.has(target)) {
          low.set(node, Math.min(low.get(node), indexOf.get(target)));
        }
        continue;
      }
      work.pop();
      if (work.length > 0) {
        const parent = work[work.length - 1][0];
        low.set(parent, Math.min(low.get(parent), low.get(node)));
      }
      if (low.get(node) === indexOf.get(node)) {
        const component = [];
        let member;
        do {
          member = stack.pop();
          onStack.delete(member);
          component.push(member);
        } while (member !== node);
        if (component.length > 1 || edges.get(node)?.has(node)) found.push(component.sort());
      }
    }
  };
  for (const node of nodes) if (!indexOf.has(node)) visit(node);
  return found;
}

export function importGraph() {
  const files = listFiles(root);
  const fileEdges = new Map();
  for (const file of files) {
    const info = ts.preProcessFile(readFileSync(file, "utf8"), true, true);
    const targets = new Set();
    for (const { fileName } of info.importedFiles) {
      const target = resolveImport(file, fileName);
      if (target) targets.add(target);
    }
    fileEdges.set(file, targets);
  }
  const folderEdges = new Map();
  for (const [file, targets] of fileEdges) {
    const from = topFolder(file);
    if (!folderEdges.has(from)) folderEdges.set(from, new Set());
    for (const target of targets) {
      const to = topFolder(target);
      if (to !== from) folderEdges.get(from).add(to);
    }
  }
  return {
    folderEdges,
    folderCycles: cycles([...folderEdges.keys()], folderEdges),
    fileCycles: cycles(files, fileEdges).map((component) => component.map((file) => relative(root, file))),
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const check = process.argv.includes("--check");
  const { folderEdges, folderCycles, fileCycles } = importGraph();
  if (!check) {
    console.log("Folder imports (src/):");
    for (const folder of [...folderEdges.keys()].sort()) {
      console.log(`  ${folder} -> ${[...folderEdges.get(folder)].sort().join(", ") || "(none)"}`);
    }
    console.log(`Folder cycles: ${folderCycles.length}`);
    for (const cycle of folderCycles) console.log(`  ${cycle.join(" <-> ")}`);
  }
  if (!check || fileCycles.length > 0) {
    console.log(`File cycles: ${fileCycles.length}`);
    for (const cycle of fileCycles) console.log(`  ${cycle.join(" <-> ")}`);
  }
  if (check && fileCycles.length > 0) process.exit(1);
}
