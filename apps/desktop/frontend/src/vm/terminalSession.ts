// One terminal tab's session, from obtaining the connection to disposal, independent of
// the widget that shows it (the tab supplies the widget).
import type { TerminalAdapter } from "./adapter";
import { remoteFailure, type Connection, type RemoteFailure } from "./rules";

export type TerminalState = "connecting" | "connected" | "failed" | "closed";

/** What the session needs of the terminal widget. */
export interface TerminalWidget {
  write(bytes: Uint8Array): void;
  /** Typed text; called for every key or paste. */
  onInput(callback: (text: string) => void): void;
  /** Every change of the widget's size in rows and columns. */
  onResize(callback: (rows: number, cols: number) => void): void;
  /** Fits the widget to its element (size changes follow through onResize). */
  fit(): void;
  /** The widget's size now. */
  size(): { rows: number; cols: number };
  /** Stops observing the element's size and removes the widget. */
  dispose(): void;
}

export interface TerminalSessionDeps {
  adapter: TerminalAdapter;
  /** The machine's connection from the cloud; null when there is none (the failure was shown). */
  connect: () => Promise<Connection | null>;
  /** Starts the cloud's audit record of the session; its id, or null. Never throws. */
  auditStart: (connection: Connection) => Promise<string | null>;
  /** Ends the audit record. Never throws. */
  auditEnd: (auditId: string) => Promise<void>;
  sessionId: () => string;
  createWidget: () => TerminalWidget;
  onState: (state: TerminalState) => void;
  /** Why the native open failed; called before the state becomes "failed". */
  onFailure: (failure: RemoteFailure) => void;
}

export interface TerminalSessionHandle {
  readonly sessionId: string;
  dispose(): void;
}

const encoder = new TextEncoder();

/**
 * Starts a session: state "connecting", connection, widget, events subscribed before the
 * open, then "connected" or "failed". A session disposed while its open is still under
 * way closes the new terminal as soon as the open returns.
 */
export function startTerminalSession(deps: TerminalSessionDeps): TerminalSessionHandle {
  const sessionId = deps.sessionId();
  let disposed = false;
  let widget: TerminalWidget | null = null;
  let auditId: string | null = null;
  const unsubscribe: (() => void)[] = [];

  const setState = (state: TerminalState) => {
    if (!disposed) deps.onState(state);
  };

  const run = async () => {
    setState("connecting");
    let connection: Connection | null;
    try {
      connection = await deps.connect();
    } catch {
      connection = null;
    }
    if (disposed) return;
    if (!connection) return setState("failed");

    const w = deps.createWidget();
    widget = w;
    unsubscribe.push(deps.adapter.onTerminalData(sessionId, (bytes) => w.write(bytes)));
    unsubscribe.push(deps.adapter.onTerminalExit(sessionId, () => setState("closed")));
    w.onInput((typed) => deps.adapter.writeTerminal(sessionId, encoder.encode(typed)));
    w.onResize((rows, cols) => deps.adapter.resizeTerminal(sessionId, rows, cols));
    w.fit();

    try {
      await deps.adapter.openTerminal(connection, sessionId);
    } catch (reason) {
      if (disposed) return;
      deps.onFailure(remoteFailure(reason));
      setState("failed");
      return;
    }
    if (disposed) {
      deps.adapter.closeTerminal(sessionId);
      return;
    }
    setState("connected");
    // The remote side starts with a size of its own: it gets the widget's size now, even
    // when fitting changes nothing.
    w.fit();
    const { rows, cols } = w.size();
    deps.adapter.resizeTerminal(sessionId, rows, cols);
    const id = await deps.auditStart(connection);
    if (id === null) return;
    // A record that started after the tab went away is ended at once.
    if (disposed) void deps.auditEnd(id);
    else auditId = id;
  };
  void run();

  return {
    sessionId,
    dispose() {
      if (disposed) return;
      disposed = true;
      for (const off of unsubscribe.splice(0)) off();
      try {
        deps.adapter.closeTerminal(sessionId);
      } catch {
        // The terminal may never have opened.
      }
      if (auditId !== null) void deps.auditEnd(auditId);
      auditId = null;
      widget?.dispose();
      widget = null;
    },
  };
}
