// The functions of TypeScript sources, read by the front end's own TypeScript parser (so
// that strings, template literals, regular expressions, comments and JSX text are read as
// the compiler reads them). Used by long_functions.py.
//
// Reads from stdin {"typescript": <path of the package>, "files": [[name, text], ...]} and
// writes [[file, name, first line, line count], ...]: one row per outermost function (a
// function declaration or expression, an arrow function, a method, constructor or
// accessor with a body); the functions written inside one count as part of it. A function
// is counted from the line that names it (its own name, or the variable or property it is
// stored in) to the line where it ends.
"use strict";

const fs = require("fs");

const input = JSON.parse(fs.readFileSync(0, "utf8"));
const ts = require(input.typescript);

const isFunction = (n) =>
  (ts.isFunctionDeclaration(n) || ts.isFunctionExpression(n) || ts.isArrowFunction(n) || ts.isMethodDeclaration(n) ||
    ts.isConstructorDeclaration(n) || ts.isGetAccessorDeclaration(n) || ts.isSetAccessorDeclaration(n)) &&
  n.body !== undefined;

// Wrappers a function may be written in before it is named: memo(...), (...), ... as T.
const isWrapper = (n) =>
  ts.isCallExpression(n) || ts.isParenthesizedExpression(n) || ts.isAsExpression(n) || ts.isSatisfiesExpression(n) ||
  ts.isNonNullExpression(n);

/** The node that names a function: its own name, or the declaration or property it is stored in. */
function namingNode(fn) {
  if (fn.name) return fn.name;
  let at = fn.parent;
  while (at && isWrapper(at)) at = at.parent;
  if (at && (ts.isVariableDeclaration(at) || ts.isPropertyAssignment(at) || ts.isPropertyDeclaration(at)) && at.name) return at.name;
  return null;
}

function nameOf(fn, sf) {
  const naming = namingNode(fn);
  if (naming) return naming.getText(sf);
  if (ts.isConstructorDeclaration(fn)) return "constructor";
  if (fn.modifiers && fn.modifiers.some((m) => m.kind === ts.SyntaxKind.DefaultKeyword)) return "default";
  return "(anonymous)";
}

function functions(file, text) {
  const kind = file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
  const sf = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, kind);
  const rows = [];
  const line = (pos) => sf.getLineAndCharacterOfPosition(pos).line + 1;
  const visit = (node) => {
    if (isFunction(node)) {
      const naming = namingNode(node);
      const first = line((naming ?? node).getStart(sf));
      const last = line(node.getEnd());
      rows.push([file, nameOf(node, sf), first, last - first + 1]);
      return; // what is written inside is part of it
    }
    ts.forEachChild(node, visit);
  };
  visit(sf);
  return rows;
}

process.stdout.write(JSON.stringify(input.files.flatMap(([file, text]) => functions(file, text))));
