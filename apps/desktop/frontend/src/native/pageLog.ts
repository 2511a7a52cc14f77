// The page's warnings and errors also go into the app's log file, where support finds them
// beside the native lines: the page's own message and the failure's words, never the
// objects passed along with them (the native side bounds, rate-limits and clears each
// line of secrets). The console keeps them whole, for the developer tools.
import { isDesktop, rawInvoke } from "./bridge";
import { CodedFailure } from "./failure";

/** Where the app keeps its log file, as a person finds it. */
export const LOG_FILE_PATH = "~/.vorlix/logs/vorlix-seller.log";

type Level = "warn" | "error";

// The page never sends more than this per report; the native side cuts again.
const REPORT_LIMIT = 4000;

// A report carries the page's own message and what says what went wrong: an error's
// kind, words and code, a text, a number. An object or a list the page passes along (a
// request, a reply's body, a record, its fields) is named by its kind only and never
// written out, so no value in it can reach the log; the native side clears secrets from
// the words that remain.
function partText(part: unknown): string {
  if (typeof part === "string") return part;
  if (typeof part === "number" || typeof part === "boolean" || typeof part === "bigint") return String(part);
  if (part === undefined || part === null) return String(part);
  // A native rejection: its words and its code.
  if (part instanceof CodedFailure) return `${part.message} [${part.code}]`;
  if (part instanceof Error) return `${part.name}: ${part.message}`;
  if (Array.isArray(part)) return `[list of ${part.length}]`;
  if (typeof part === "function") return "[function]";
  return `[${objectKind(part)}]`;
}

// An object's kind: its class when it has one of its own ("Response", "Event"), else "object".
function objectKind(part: object): string {
  const made = Object.getPrototypeOf(part) as { constructor?: { name?: unknown } } | null;
  const name = made?.constructor?.name;
  return typeof name === "string" && name !== "" && name !== "Object" ? name : "object";
}

/** One report from the parts of a console call. */
export function reportLine(parts: readonly unknown[]): string {
  const line = parts.map(partText).join(" ");
  return line.length > REPORT_LIMIT ? line.slice(0, REPORT_LIMIT) : line;
}

/** Where an uncaught failure was thrown: the script's path (not its address), line and column. */
export function thrownAt(file: string, line: number, column: number): string {
  if (!file) return "";
  let path = file;
  try {
    path = new URL(file).pathname;
  } catch {
    path = file.split(/[?#]/)[0] ?? "";
  }
  return `(at ${path}:${line}:${column})`;
}

let sending = false;

/** Sends one line to the app's log; a failure to send is dropped (the console has it). */
export function sendToLog(level: Level, parts: readonly unknown[]): void {
  if (!isDesktop() || sending) return;
  sending = true;
  try {
    rawInvoke("append_page_log", { level, message: reportLine(parts) }).catch(() => undefined);
  } catch {
    // the bridge is gone (the page is unloading)
  } finally {
    sending = false;
  }
}

let installed = false;

/** Forwards console.warn, console.error and uncaught failures to the app's log. Once. */
export function installPageLog(): void {
  if (installed || !isDesktop()) return;
  installed = true;
  for (const level of ["warn", "error"] as const) {
    const original = console[level].bind(console);
    console[level] = (...parts: unknown[]) => {
      original(...parts);
      sendToLog(level, parts);
    };
  }
  window.addEventListener("error", (event) => {
    const at = thrownAt(event.filename, event.lineno, event.colno);
    sendToLog("error", ["[page] uncaught:", event.error ?? event.message, ...(at ? [at] : [])]);
  });
  window.addEventListener("unhandledrejection", (event) => sendToLog("error", ["[page] unhandled rejection:", event.reason]));
}
