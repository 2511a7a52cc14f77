// The outgoing chat queue of a conversation: messages typed while the gateway was away,
// sent later with their own idempotency keys, retried with growing waits and parked as
// dead letters after five failures. Kept in local storage, one list per conversation.
import { getItem, removeItem, setItem } from "../storage";

export interface QueueItem {
  id: string;
  sessionKey: string;
  message: string;
  idempotencyKey: string;
  queuedAt: number;
  attempts: number;
  lastErrorAt: number | null;
  lastErrorMessage: string | null;
}

export interface ListStore {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

export const localLists: ListStore = {
  get: (key) => getItem("local", key),
  set: (key, value) => void setItem("local", key, value),
  remove: (key) => removeItem("local", key),
};

export const QUEUE_LIMIT = 50;
export const MAX_ATTEMPTS = 5;
/** The least wait after an item's last failure, by its number of failed attempts (the last for five and more). */
export const RETRY_DELAYS_MS = [1000, 2000, 5000, 15000, 30000] as const;
export const ERROR_TEXT_LIMIT = 240;

export const queueKey = (sessionKey: string) => `openclaw:queue:${sessionKey}`;
export const deadLetterKey = (sessionKey: string) => `openclaw:dead-letter:${sessionKey}`;

export function newItemId(now: number, random: () => number = Math.random): string {
  let suffix = "";
  for (let i = 0; i < 4; i++) suffix += Math.floor(random() * 36).toString(36);
  return `q_${now}_${suffix}`;
}

export function retryDelay(attempts: number): number {
  return RETRY_DELAYS_MS[Math.min(Math.max(attempts, 1), RETRY_DELAYS_MS.length) - 1];
}

export function isDue(item: QueueItem, now: number): boolean {
  if (item.attempts === 0) return true;
  return now - (item.lastErrorAt ?? 0) >= retryDelay(item.attempts);
}

function readList(store: ListStore, key: string): QueueItem[] {
  try {
    const parsed = JSON.parse(store.get(key) ?? "[]") as unknown;
    return Array.isArray(parsed) ? parsed.filter((item): item is QueueItem => !!item && typeof item === "object" && typeof item.id === "string") : [];
  } catch {
    return [];
  }
}

function writeList(store: ListStore, key: string, items: QueueItem[]): void {
  if (items.length === 0) store.remove(key);
  else store.set(key, JSON.stringify(items));
}

export interface QueueOptions {
  store?: ListStore;
  now?: () => number;
  uuid?: () => string;
}

export class OutgoingQueue {
  private readonly store: ListStore;
  private readonly now: () => number;
  private readonly uuid: () => string;
  private draining: Promise<void> | null = null;
  private readonly listeners = new Set<(sessionKey: string) => void>();

  constructor(options: QueueOptions = {}) {
    this.store = options.store ?? localLists;
    this.now = options.now ?? Date.now;
    this.uuid = options.uuid ?? (() => crypto.randomUUID());
  }

  onChange(listener: (sessionKey: string) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(sessionKey: string): void {
    for (const listener of [...this.listeners]) listener(sessionKey);
  }

  items(sessionKey: string): QueueItem[] {
    return readList(this.store, queueKey(sessionKey));
  }

  deadLetters(sessionKey: string): QueueItem[] {
    return readList(this.store, deadLetterKey(sessionKey));
  }

  /** The queued item, or null when the conversation's queue is full. */
  enqueue(sessionKey: string, message: string): QueueItem | null {
    const items = this.items(sessionKey);
    if (items.length >= QUEUE_LIMIT) return null;
    const now = this.now();
    const item: QueueItem = {
      id: newItemId(now),
      sessionKey,
      message,
      idempotencyKey: this.uuid(),
      queuedAt: now,
      attempts: 0,
      lastErrorAt: null,
      lastErrorMessage: null,
    };
    writeList(this.store, queueKey(sessionKey), [...items, item]);
    this.changed(sessionKey);
    return item;
  }

  /**
   * Sends every due item of the conversation in order, one drain at a time: a drain asked
   * for while one runs shares it.
   */
  drain(sessionKey: string, send: (item: QueueItem) => Promise<void>): Promise<void> {
    if (this.draining) return this.draining;
    this.draining = this.drainOnce(sessionKey, send).finally(() => {
      this.draining = null;
    });
    return this.draining;
  }

  private async drainOnce(sessionKey: string, send: (item: QueueItem) => Promise<void>): Promise<void> {
    const due = this.items(sessionKey).filter((item) => isDue(item, this.now()));
    for (const item of due) {
      let failure: string | null = null;
      try {
        await send(item);
      } catch (error) {
        failure = error instanceof Error ? error.message : String(error);
      }
      // Read again: the user may have queued more while this one was on its way.
      const items = this.items(sessionKey);
      const index = items.findIndex((entry) => entry.id === item.id);
      if (index < 0) continue;
      if (failure === null) {
        items.splice(index, 1);
      } else {
        const failed: QueueItem = {
          ...items[index],
          attempts: items[index].attempts + 1,
          lastErrorAt: this.now(),
          lastErrorMessage: failure.slice(0, ERROR_TEXT_LIMIT),
        };
        if (failed.attempts >= MAX_ATTEMPTS) {
          items.splice(index, 1);
          writeList(this.store, deadLetterKey(sessionKey), [...this.deadLetters(sessionKey), failed]);
        } else {
          items[index] = failed;
        }
      }
      writeList(this.store, queueKey(sessionKey), items);
      this.changed(sessionKey);
    }
  }

  /** A dead letter rejoins the queue with no attempts, if there is room. */
  retryDeadLetter(sessionKey: string, id: string): boolean {
    const dead = this.deadLetters(sessionKey);
    const item = dead.find((entry) => entry.id === id);
    const items = this.items(sessionKey);
    if (!item || items.length >= QUEUE_LIMIT) return false;
    writeList(this.store, deadLetterKey(sessionKey), dead.filter((entry) => entry.id !== id));
    writeList(this.store, queueKey(sessionKey), [...items, { ...item, attempts: 0, lastErrorAt: null, lastErrorMessage: null }]);
    this.changed(sessionKey);
    return true;
  }

  discardDeadLetter(sessionKey: string, id: string): void {
    writeList(this.store, deadLetterKey(sessionKey), this.deadLetters(sessionKey).filter((entry) => entry.id !== id));
    this.changed(sessionKey);
  }

  clearQueue(sessionKey: string): void {
    this.store.remove(queueKey(sessionKey));
    this.changed(sessionKey);
  }

  clearDeadLetters(sessionKey: string): void {
    this.store.remove(deadLetterKey(sessionKey));
    this.changed(sessionKey);
  }
}
