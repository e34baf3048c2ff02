// Turns the framework's page-side TypeScript module into plain JavaScript for the window test's
// fixture page, with the TypeScript compiler the front end already installs.
// usage: node transpile.cjs <typescript.js> <input.ts> <output.js>
const fs = require("fs");
const [tsPath, input, output] = process.argv.slice(2);
const ts = require(tsPath);
const source = fs.readFileSync(input, "utf8");
const result = ts.transpileModule(source, {
  compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext },
  fileName: input,
});
fs.writeFileSync(output, result.outputText);
