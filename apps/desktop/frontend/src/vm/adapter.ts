// The terminal adapter: one object for the whole app that maps terminal and file
// operations onto the native remote-machine commands and their events.
import { createContext, useContext } from "react";
import { listenNative, rawInvoke } from "../native/bridge";
import type { Connection, Entry } from "./rules";

export interface TerminalAdapter {
  openTerminal(connection: Connection, sessionId: string): Promise<void>;
  /** Sent without waiting; calls keep their order. */
  writeTerminal(sessionId: string, bytes: Uint8Array): void;
  resizeTerminal(sessionId: string, rows: number, cols: number): void;
  closeTerminal(sessionId: string): void;
  onTerminalData(sessionId: string, callback: (bytes: Uint8Array) => void): () => void;
  onTerminalExit(sessionId: string, callback: () => void): () => void;
  /** How far the saving under `transferId` has come: bytes received, and the size the server states (null: none). */
  onSaveProgress(transferId: string, callback: (received: number, size: number | null) => void): () => void;
  /** How far the upload under `transferId` has come: bytes the machine took, of the file's size. */
  onUploadProgress(transferId: string, callback: (sent: number, size: number) => void): () => void;
  /** The file the person picks in this machine's file dialog, by its path; null when they pick none. */
  chooseFile(title: string): Promise<string | null>;
  sftp: {
    /** The directory the login starts in (its home directory), as an absolute path. */
    home(connection: Connection): Promise<string>;
    list(connection: Connection, path: string): Promise<Entry[]>;
    download(connection: Connection, path: string): Promise<Uint8Array>;
    /** Saves the file into this machine's download folder; where it went and its size. */
    save(connection: Connection, path: string, transferId: string): Promise<Saved>;
    upload(connection: Connection, path: string, bytes: Uint8Array): Promise<void>;
    /** Sends the local file at `localPath` to `path`; the native side reads and streams it. */
    uploadFile(connection: Connection, localPath: string, path: string, transferId: string): Promise<void>;
    remove(connection: Connection, path: string, isDir: boolean): Promise<void>;
    mkdir(connection: Connection, path: string): Promise<void>;
  };
}

/** A file saved from a machine: where it went on this machine, and its size in bytes. */
export type Saved = { path: string; size: number };

/** The connection's fields as the native commands read them. */
function target(connection: Connection): Record<string, unknown> {
  const args: Record<string, unknown> = {
    host: connection.host,
    port: connection.port,
    user: connection.user,
    password: connection.password,
  };
  if (connection.hostKeyFingerprint) args.hostKeyFingerprint = connection.hostKeyFingerprint;
  return args;
}

/** Byte payloads travel as arrays of numbers 0 to 255. */
export function bytesFromPayload(payload: unknown): Uint8Array {
  return Array.isArray(payload) ? Uint8Array.from(payload as number[]) : new Uint8Array();
}

type Step = { kind: "write"; bytes: number[] } | { kind: "resize"; rows: number; cols: number } | { kind: "close" };

/**
 * Sends a terminal's keystrokes, size changes and close in the order of the calls: the
 * native side runs each command as a task of its own, so two commands sent at once may
 * be carried out in either order. One command per terminal is under way at a time;
 * keystrokes typed meanwhile go out together in the next write. Rejections are dropped.
 */
export function orderedTerminalSender(invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {
  const queues = new Map<string, Step[]>();

  const run = async (sessionId: string, steps: Step[]) => {
    while (steps.length > 0) {
      const step = steps.shift()!;
      let cmd: string;
      let args: Record<string, unknown>;
      if (step.kind === "write") {
        const bytes = [...step.bytes];
        while (steps[0]?.kind === "write") bytes.push(...(steps.shift() as { bytes: number[] }).bytes);
        cmd = "vm_term_write";
        args = { sessionId, data: bytes };
      } else if (step.kind === "resize") {
        cmd = "vm_term_resize";
        args = { sessionId, rows: step.rows, cols: step.cols };
      } else {
        cmd = "vm_term_close";
        args = { sessionId };
      }
      try {
        await invoke(cmd, args);
      } catch {
        // Not awaited by anyone: a refused keystroke or size has nobody to tell.
      }
    }
    queues.delete(sessionId);
  };

  return (sessionId: string, step: Step) => {
    const queued = queues.get(sessionId);
    if (queued) {
      queued.push(step);
      return;
    }
    const steps = [step];
    queues.set(sessionId, steps);
    void run(sessionId, steps);
  };
}

const sendInOrder = orderedTerminalSender(async (cmd, args) => rawInvoke(cmd, args));

export const nativeTerminalAdapter: TerminalAdapter = {
  async openTerminal(connection, sessionId) {
    await rawInvoke("vm_term_open", { sessionId, ...target(connection) });
  },
  writeTerminal(sessionId, bytes) {
    sendInOrder(sessionId, { kind: "write", bytes: Array.from(bytes) });
  },
  resizeTerminal(sessionId, rows, cols) {
    sendInOrder(sessionId, { kind: "resize", rows, cols });
  },
  closeTerminal(sessionId) {
    sendInOrder(sessionId, { kind: "close" });
  },
  onTerminalData(sessionId, callback) {
    return listenNative<unknown>(`vm-term://data/${sessionId}`, (payload) => callback(bytesFromPayload(payload)));
  },
  onTerminalExit(sessionId, callback) {
    return listenNative<unknown>(`vm-term://exit/${sessionId}`, () => callback());
  },
  onSaveProgress(transferId, callback) {
    return listenNative<{ received?: unknown; size?: unknown }>(`vm-sftp://progress/${transferId}`, (payload) =>
      callback(Number(payload?.received) || 0, typeof payload?.size === "number" ? payload.size : null),
    );
  },
  onUploadProgress(transferId, callback) {
    return listenNative<{ sent?: unknown; size?: unknown }>(`vm-sftp://progress/${transferId}`, (payload) =>
      callback(Number(payload?.sent) || 0, Number(payload?.size) || 0),
    );
  },
  async chooseFile(title) {
    const chosen = await rawInvoke("plugin:dialog|open", { options: { directory: false, multiple: false, title } });
    return typeof chosen === "string" && chosen !== "" ? chosen : null;
  },
  sftp: {
    async home(connection) {
      return String(await rawInvoke("vm_sftp_home", target(connection)));
    },
    async list(connection, path) {
      const entries = await rawInvoke("vm_sftp_list", { ...target(connection), path });
      return Array.isArray(entries) ? (entries as Entry[]) : [];
    },
    async download(connection, path) {
      return bytesFromPayload(await rawInvoke("vm_sftp_download", { ...target(connection), remotePath: path }));
    },
    async save(connection, path, transferId) {
      const saved = (await rawInvoke("vm_sftp_save", { ...target(connection), remotePath: path, transferId })) as Partial<Saved> | null;
      return { path: String(saved?.path ?? ""), size: Number(saved?.size) || 0 };
    },
    async upload(connection, path, bytes) {
      await rawInvoke("vm_sftp_upload", { ...target(connection), remotePath: path, data: Array.from(bytes) });
    },
    async uploadFile(connection, localPath, path, transferId) {
      await rawInvoke("vm_sftp_upload_file", { ...target(connection), remotePath: path, localPath, transferId });
    },
    async remove(connection, path, isDir) {
      await rawInvoke("vm_sftp_delete", { ...target(connection), path, isDir });
    },
    async mkdir(connection, path) {
      await rawInvoke("vm_sftp_mkdir", { ...target(connection), path });
    },
  },
};

const AdapterContext = createContext<TerminalAdapter>(nativeTerminalAdapter);

export const TerminalAdapterProvider = AdapterContext.Provider;

export function useTerminalAdapter(): TerminalAdapter {
  return useContext(AdapterContext);
}
