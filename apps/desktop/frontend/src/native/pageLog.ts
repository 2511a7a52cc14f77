// The page's warnings and errors also go into the app's log file, where support finds them
// beside the native lines (the native side bounds, rate-limits and clears each line of
// secrets). The console keeps them too, for the developer tools.
import { isDesktop, rawInvoke } from "./bridge";
import { CodedFailure } from "./failure";

/** Where the app keeps its log file, as a person finds it. */
export const LOG_FILE_PATH = "~/.vorlix/logs/vorlix-seller.log";

type Level = "warn" | "error";

// The page never sends more than this per report; the native side cuts again.
const REPORT_LIMIT = 4000;

function partText(part: unknown): string {
  if (typeof part === "string") return part;
  // A native rejection: its words and its code.
  if (part instanceof CodedFailure) return `${part.message} [${part.code}]`;
  if (part instanceof Error) return `${part.name}: ${part.message}`;
  if (part === undefined) return "undefined";
  try {
    const text = JSON.stringify(part);
    return text === undefined ? String(part) : text;
  } catch {
    return String(part);
  }
}

/** One report from the parts of a console call. */
export function reportLine(parts: readonly unknown[]): string {
  const line = parts.map(partText).join(" ");
  return line.length > REPORT_LIMIT ? line.slice(0, REPORT_LIMIT) : line;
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
  window.addEventListener("error", (event) => sendToLog("error", ["[page] uncaught:", event.error ?? event.message]));
  window.addEventListener("unhandledrejection", (event) => sendToLog("error", ["[page] unhandled rejection:", event.reason]));
}
