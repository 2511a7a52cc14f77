// Which of the front end's code runs: the top-level pieces of each module (a function, a class,
// a constant, a default export, a statement run at import) that the entry point reaches
// through names. A piece is live when the entry's module runs it at import, or a live piece
// names it (by its own module's name, an import, a re-export, a dynamic import of its module,
// a component's tag). A module runs its top-level statements once a live piece imports it.
//
// The sources are read by the front end's own TypeScript parser, so strings, templates,
// comments, types and JSX read as the compiler reads them. Names are followed without types:
// a name that could mean a piece counts (a local shadowing it included), so the live set is
// never smaller than what runs; only a piece no live code names at all stays dead.
import ts from "typescript";
import { dirname, join, normalize } from "node:path";

/** One top-level piece of a module: its node, and the literals it spells. */
interface Piece {
  file: string;
  name: string;
  node: ts.Node;
}

interface Module {
  file: string;
  pieces: Map<string, Piece[]>;
  /** Statements run at import: expression statements, loops and the like. */
  effects: Piece[];
  /** Local name -> where it comes from. */
  imports: Map<string, { from: string; name: string | "*" | "default" }>;
  /** Exported name -> local name (or a re-export from another module). */
  exports: Map<string, { local: string } | { from: string; name: string }>;
  /** Modules re-exported whole (`export * from`). */
  starFrom: string[];
  /** Modules imported only for their effects (`import "./x"`). */
  bare: string[];
}

/** The module a relative specifier names, among the files given (else null: a package or an asset). */
function resolve(from: string, specifier: string, files: ReadonlyMap<string, string>): string | null {
  if (!specifier.startsWith(".")) return null;
  const base = normalize(join(dirname(from), specifier));
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")]) {
    if (files.has(candidate)) return candidate;
  }
  return null;
}

const isExported = (node: ts.Node) => ts.canHaveModifiers(node) && (ts.getModifiers(node) ?? []).some((m) => m.kind === ts.SyntaxKind.ExportKeyword);
const isDefault = (node: ts.Node) => ts.canHaveModifiers(node) && (ts.getModifiers(node) ?? []).some((m) => m.kind === ts.SyntaxKind.DefaultKeyword);

function boundNames(name: ts.BindingName): string[] {
  if (ts.isIdentifier(name)) return [name.text];
  return name.elements.flatMap((e) => (ts.isOmittedExpression(e) ? [] : boundNames(e.name)));
}

function readModule(file: string, source: string, files: ReadonlyMap<string, string>): Module {
  const sf = ts.createSourceFile(file, source, ts.ScriptTarget.Latest, true, file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const m: Module = { file, pieces: new Map(), effects: [], imports: new Map(), exports: new Map(), starFrom: [], bare: [] };
  const add = (name: string, node: ts.Node) => m.pieces.set(name, [...(m.pieces.get(name) ?? []), { file, name, node }]);
  for (const st of sf.statements) {
    if (ts.isImportDeclaration(st)) {
      const from = resolve(file, (st.moduleSpecifier as ts.StringLiteral).text, files);
      const clause = st.importClause;
      if (from === null || clause?.isTypeOnly) continue;
      if (!clause) m.bare.push(from);
      if (clause?.name) m.imports.set(clause.name.text, { from, name: "default" });
      const bindings = clause?.namedBindings;
      if (bindings && ts.isNamespaceImport(bindings)) m.imports.set(bindings.name.text, { from, name: "*" });
      if (bindings && ts.isNamedImports(bindings)) {
        for (const e of bindings.elements) if (!e.isTypeOnly) m.imports.set(e.name.text, { from, name: (e.propertyName ?? e.name).text });
      }
    } else if (ts.isExportDeclaration(st)) {
      if (st.isTypeOnly) continue;
      const from = st.moduleSpecifier ? resolve(file, (st.moduleSpecifier as ts.StringLiteral).text, files) : null;
      if (st.moduleSpecifier && from === null) continue;
      if (!st.exportClause) {
        if (from) m.starFrom.push(from);
      } else if (ts.isNamedExports(st.exportClause)) {
        for (const e of st.exportClause.elements) {
          const inner = (e.propertyName ?? e.name).text;
          m.exports.set(e.name.text, from ? { from, name: inner } : { local: inner });
        }
      }
    } else if (ts.isExportAssignment(st)) {
      add("default", st.expression);
      m.exports.set("default", { local: "default" });
    } else if (ts.isFunctionDeclaration(st) || ts.isClassDeclaration(st) || ts.isEnumDeclaration(st)) {
      const name = st.name?.text ?? "default";
      add(name, st);
      if (isExported(st)) m.exports.set(isDefault(st) ? "default" : name, { local: name });
    } else if (ts.isVariableStatement(st)) {
      for (const d of st.declarationList.declarations) {
        for (const name of boundNames(d.name)) {
          add(name, d);
          if (isExported(st)) m.exports.set(name, { local: name });
        }
      }
    } else if (!ts.isInterfaceDeclaration(st) && !ts.isTypeAliasDeclaration(st) && !ts.isModuleDeclaration(st)) {
      m.effects.push({ file, name: "", node: st });
    }
  }
  return m;
}

/** Whether a node is (in) a type: a string there names no request. */
const isType = (node: ts.Node) => ts.isTypeNode(node) && !ts.isExpressionWithTypeArguments(node);

/** The names a piece uses, and the modules it imports on demand (`import("./x")`). */
function namesIn(node: ts.Node, files: ReadonlyMap<string, string>, file: string): { names: Set<string>; dynamic: string[] } {
  const names = new Set<string>();
  const dynamic: string[] = [];
  const visit = (n: ts.Node) => {
    if (isType(n) || ts.isInterfaceDeclaration(n) || ts.isTypeAliasDeclaration(n)) return;
    if (ts.isIdentifier(n)) names.add(n.text);
    if (ts.isCallExpression(n) && n.expression.kind === ts.SyntaxKind.ImportKeyword) {
      const arg = n.arguments[0];
      const target = arg && ts.isStringLiteralLike(arg) ? resolve(file, arg.text, files) : null;
      if (target) dynamic.push(target);
    }
    ts.forEachChild(n, visit);
  };
  visit(node);
  return { names, dynamic };
}

/**
 * The live pieces of `files` (path -> source) from `entry`: for each module, the nodes of its
 * pieces that run. A module whose pieces are all dead is left out.
 */
export function liveNodes(files: ReadonlyMap<string, string>, entry: string): Map<string, ts.Node[]> {
  const modules = new Map<string, Module>();
  const moduleOf = (file: string) => {
    if (!modules.has(file)) modules.set(file, readModule(file, files.get(file)!, files));
    return modules.get(file)!;
  };
  const live = new Set<Piece>();
  const loaded = new Set<string>();
  const work: Piece[] = [];
  const reach = (p: Piece) => {
    if (live.has(p)) return;
    live.add(p);
    work.push(p);
    load(p.file);
  };
  const load = (file: string) => {
    if (loaded.has(file)) return;
    loaded.add(file);
    const m = moduleOf(file);
    m.effects.forEach(reach);
    m.bare.forEach(load);
  };
  /** The pieces an export of a module stands for (following re-exports). */
  const exported = (file: string, name: string, seen = new Set<string>()): Piece[] => {
    const key = `${file}#${name}`;
    if (seen.has(key)) return [];
    seen.add(key);
    const m = moduleOf(file);
    const e = m.exports.get(name);
    if (e && "local" in e) return local(m, e.local, seen);
    if (e) return exported(e.from, e.name, seen);
    return m.starFrom.flatMap((from) => exported(from, name, seen));
  };
  const local = (m: Module, name: string, seen = new Set<string>()): Piece[] => {
    const own = m.pieces.get(name);
    if (own) return own;
    const imported = m.imports.get(name);
    if (!imported) return [];
    if (imported.name === "*") return everything(imported.from);
    return exported(imported.from, imported.name, seen);
  };
  const everything = (file: string): Piece[] => {
    const m = moduleOf(file);
    return [...m.exports.keys()].flatMap((name) => exported(file, name));
  };
  load(entry);
  while (work.length > 0) {
    const piece = work.pop()!;
    const m = moduleOf(piece.file);
    const { names, dynamic } = namesIn(piece.node, files, piece.file);
    for (const name of names) local(m, name).forEach(reach);
    for (const target of dynamic) {
      const chosen = exported(target, "default");
      (chosen.length > 0 ? chosen : everything(target)).forEach(reach);
      load(target);
    }
  }
  const out = new Map<string, ts.Node[]>();
  for (const p of live) out.set(p.file, [...(out.get(p.file) ?? []), p.node]);
  return out;
}

/** What an interpolation stands for in a path: nothing for the API's base, a query's keys for the query helper, else a parameter. */
function interpolated(expression: string): string {
  const e = expression.trim();
  if (e === "API_BASE" || e === "CLOUD_ORIGIN") return "";
  if (/^query\(/.test(e)) return `?${e}`;
  return "{}";
}

/**
 * The string and template literals of some nodes, as the family check reads them: a
 * template's interpolations as `interpolated` says (each one's own literals listed too), a
 * base of the API dropped. Strings in types and module names are left out: they send nothing.
 */
export function literalsOfNodes(nodes: readonly ts.Node[]): string[] {
  const out: string[] = [];
  const visit = (n: ts.Node) => {
    if (isType(n) || ts.isInterfaceDeclaration(n) || ts.isTypeAliasDeclaration(n)) return;
    if (ts.isImportDeclaration(n) || ts.isExportDeclaration(n)) return;
    if (ts.isCallExpression(n) && n.expression.kind === ts.SyntaxKind.ImportKeyword) return;
    if (ts.isStringLiteral(n)) out.push(n.text);
    else if (ts.isNoSubstitutionTemplateLiteral(n)) out.push(apiRelative(n.text));
    else if (ts.isTemplateExpression(n)) {
      let text = n.head.text;
      for (const span of n.templateSpans) text += interpolated(span.expression.getText()) + span.literal.text;
      out.push(apiRelative(text));
    }
    ts.forEachChild(n, visit);
  };
  nodes.forEach(visit);
  return out;
}

const apiRelative = (text: string) => text.replace("/api/v1/", "/").replace(/^\/api\/v1$/, "");

/** Every literal of one source text (all of it, live or not). */
export function literalsOf(source: string): string[] {
  return literalsOfNodes([ts.createSourceFile("snippet.tsx", source, ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX)]);
}
