// The terminal widget: xterm.js with its fit add-on, refitted whenever its element
// changes size.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import type { TerminalWidget } from "./terminalSession";

const OPTIONS = {
  fontFamily: "ui-monospace, SFMono-Regular, Menlo, monospace",
  fontSize: 13,
  cursorBlink: true,
  theme: { background: "#0b0f17", foreground: "#d7e0ee", cursor: "#10b981" },
};

/** The style nonce of the boot page, which the content policy asks of every style element. */
function styleNonce(): string | undefined {
  return (document.querySelector("style[nonce]") as HTMLStyleElement | null)?.nonce || undefined;
}

/**
 * Runs `open` with every style element the document creates meanwhile carrying the page's
 * style nonce: the widget adds style elements of its own while it opens.
 */
function withStyleNonce(open: () => void): void {
  const nonce = styleNonce();
  if (!nonce) return open();
  const original = document.createElement;
  document.createElement = function (this: Document, tag: string, options?: ElementCreationOptions) {
    const element = original.call(this, tag, options);
    if (tag.toLowerCase() === "style") element.setAttribute("nonce", nonce);
    return element;
  } as typeof document.createElement;
  try {
    open();
  } finally {
    document.createElement = original;
  }
}

export interface XtermWidget extends TerminalWidget {
  readonly terminal: Terminal;
}

export function createXtermWidget(element: HTMLElement): XtermWidget {
  const terminal = new Terminal(OPTIONS);
  const fitAddon = new FitAddon();
  terminal.loadAddon(fitAddon);
  withStyleNonce(() => terminal.open(element));
  const mark = () => {
    element.dataset.rows = String(terminal.rows);
    element.dataset.cols = String(terminal.cols);
  };
  const fit = () => {
    try {
      fitAddon.fit();
    } catch {
      // An element without a size (a hidden tab) keeps the last size.
    }
    mark();
  };
  const observer = new ResizeObserver(() => fit());
  observer.observe(element);
  terminal.onResize(mark);
  return {
    terminal,
    write: (bytes) => terminal.write(bytes),
    onInput: (callback) => void terminal.onData(callback),
    onResize: (callback) => void terminal.onResize(({ rows, cols }) => callback(rows, cols)),
    fit,
    size: () => ({ rows: terminal.rows, cols: terminal.cols }),
    dispose() {
      observer.disconnect();
      terminal.dispose();
    },
  };
}
