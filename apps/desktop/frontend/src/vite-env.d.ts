/// <reference types="vite/client" />

/** What the shell's page API hands a listener. */
interface VorlixIpcEvent<P = unknown> {
  event: string;
  payload: P;
}

/** The page API the desktop shell installs before any page script runs. */
interface VorlixIpc {
  /** Rejects with the raw value the native side gave, usually a string. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Returns the function that removes this listener. */
  listen(event: string, handler: (event: VorlixIpcEvent) => void): () => void;
}

interface Window {
  __VORLIX_IPC__?: VorlixIpc;
}
