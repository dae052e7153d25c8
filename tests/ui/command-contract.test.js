// The contract between the page and the native side: every command the page invokes is one the
// native command table or the desktop shell's plugins serve, and every served command has a
// caller in the page or is one that only native tools use.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const root = fileURLToPath(new URL("../..", import.meta.url));

// Served, but no page code needs to call them: the page marks a dataset ready through its activation.
const nativeOnly = new Set(["mark_dataset_sync_ready"]);

// Invoked by the page, registered on branches not merged yet; empty it as they land.
const awaitingRegistration = new Set([]);

// Registered, for screens that are not built yet; empty it as their callers land.
const awaitingPageUse = new Set([]);

/**
 * The commands a module invokes: the first argument of `invoke(...)`, and of any function that
 * hands its own first parameter to `invoke` as the command. A call whose command is not a
 * literal, outside such a function, is reported, since its command cannot be checked.
 */
function invokedCommands(source, fileName = "module.js") {
  const file = ts.createSourceFile(fileName, source, ts.ScriptTarget.Latest, true, ts.ScriptKind.JS);
  const calleeName = (call) => {
    const callee = call.expression;
    if (ts.isIdentifier(callee)) return callee.text;
    if (ts.isPropertyAccessExpression(callee)) return callee.name.text;
    return undefined;
  };
  const functionsOf = [];
  const wrappers = new Set(["invoke"]);
  const visitFunctions = (node) => {
    if (ts.isFunctionDeclaration(node) || ts.isArrowFunction(node) || ts.isFunctionExpression(node)) {
      let name = node.name?.text;
      if (!name && ts.isVariableDeclaration(node.parent) && ts.isIdentifier(node.parent.name)) name = node.parent.name.text;
      const first = node.parameters[0]?.name;
      if (name && first && ts.isIdentifier(first)) functionsOf.push({ node, name, parameter: first.text });
    }
    ts.forEachChild(node, visitFunctions);
  };
  visitFunctions(file);

  const forwards = (fn) => {
    let found = false;
    const visit = (node) => {
      if (ts.isCallExpression(node) && wrappers.has(calleeName(node))) {
        const command = node.arguments[0];
        if (command && ts.isIdentifier(command) && command.text === fn.parameter) found = true;
      }
      if (!found) ts.forEachChild(node, visit);
    };
    visit(fn.node.body);
    return found;
  };
  // A wrapper of a wrapper forwards too.
  for (let grown = true; grown; ) {
    grown = false;
    for (const fn of functionsOf) {
      if (!wrappers.has(fn.name) && forwards(fn)) {
        wrappers.add(fn.name);
        grown = true;
      }
    }
  }

  const commands = new Set();
  const unchecked = [];
  const insideWrapper = (node) => {
    for (let at = node.parent; at; at = at.parent) {
      if (functionsOf.some((fn) => fn.node === at && wrappers.has(fn.name))) return true;
    }
    return false;
  };
  const visitCalls = (node) => {
    if (ts.isCallExpression(node) && wrappers.has(calleeName(node))) {
      const command = node.arguments[0];
      if (command && (ts.isStringLiteral(command) || ts.isNoSubstitutionTemplateLiteral(command))) commands.add(command.text);
      else if (!insideWrapper(node)) {
        const { line } = file.getLineAndCharacterOfPosition(node.getStart());
        unchecked.push(`${fileName}:${line + 1}`);
      }
    }
    ts.forEachChild(node, visitCalls);
  };
  visitCalls(file);
  return { commands, unchecked };
}

function pageModules(folder) {
  const out = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) out.push(...pageModules(path));
    else if (entry.name.endsWith(".js")) out.push(path);
  }
  return out;
}

function pageCommands() {
  const commands = new Map();
  const unchecked = [];
  for (const path of pageModules(join(root, "ui"))) {
    const name = relative(root, path);
    const found = invokedCommands(readFileSync(path, "utf8"), name);
    for (const command of found.commands) commands.set(command, [...(commands.get(command) ?? []), name]);
    unchecked.push(...found.unchecked);
  }
  return { commands, unchecked };
}

function servedCommands() {
  const table = readFileSync(join(root, "src/command_table.cc"), "utf8");
  const plugins = readFileSync(join(root, "src/platform/gtk/plugins.cc"), "utf8");
  return {
    native: new Set([...table.matchAll(/\{"([a-z0-9_]+)", Runs::/g)].map((match) => match[1])),
    plugins: new Set([...plugins.matchAll(/name == "(plugin:[^"]+)"/g)].map((match) => match[1])),
  };
}

test("the scan finds commands through invoke and the functions that forward to it", () => {
  const cases = [
    ['invoke("start_bluetooth"); shell.invoke("plugin:fs|read_file", {});', ["plugin:fs|read_file", "start_bluetooth"], []],
    ["const send = async (command, args = {}) => invoke(command, { ...args }); send(`load_session`);", ["load_session"], []],
    ['function outer(name) { return send(name); } const send = (c) => invoke(c); outer("export_files");', ["export_files"], []],
    ['const name = "x"; invoke(name);', [], ["module.js:1"]],
    ['invoke("start_" + kind);', [], ["module.js:1"]],
    ['const invokeLater = () => 0; record("save_session"); invokeLater("nothing");', [], []],
  ];
  for (const [source, commands, unchecked] of cases) {
    const found = invokedCommands(source);
    assert.deepEqual([...found.commands].sort(), commands, source);
    assert.deepEqual(found.unchecked, unchecked, source);
  }
});

test("every command the page invokes is served, and every served command has a caller", () => {
  const { commands, unchecked } = pageCommands();
  const { native, plugins } = servedCommands();
  assert.ok(native.size > 10 && plugins.size > 0, "the command table and the plugins were read");
  assert.ok(commands.size > 10, "the page's commands were found");
  assert.deepEqual(unchecked, [], "invocations whose command is not a literal");

  const unserved = [...commands.keys()].filter((c) => !native.has(c) && !plugins.has(c) && !awaitingRegistration.has(c));
  assert.deepEqual(unserved, [], `invoked but not served: ${unserved.map((c) => `${c} (${commands.get(c)})`).join(", ")}`);

  const uncalled = [...native, ...plugins].filter((c) => !commands.has(c) && !nativeOnly.has(c) && !awaitingPageUse.has(c));
  assert.deepEqual(uncalled, [], "served, but the page never invokes them and they are not native-only");

  // The waiting lists stay true: an entry that arrived is taken off.
  const registered = [...awaitingRegistration].filter((c) => native.has(c));
  assert.deepEqual(registered, [], "registered now: remove from awaitingRegistration");
  const called = [...awaitingPageUse, ...nativeOnly].filter((c) => commands.has(c));
  assert.deepEqual(called, [], "invoked now: remove from awaitingPageUse or nativeOnly");
  const gone = [...nativeOnly, ...awaitingPageUse].filter((c) => !native.has(c));
  assert.deepEqual(gone, [], "listed, but no longer in the command table");
});
