// Background cloud-machine tasks: the whole list, page by page, and how a task's state reads.
import { statusColour } from "../i18n/cloudWords";

export interface CloudTask {
  id: string;
  name?: string;
  state?: string;
  publicIpAddress?: string;
  error?: string;
  errorDetail?: { message?: string };
  allowedActions?: string[];
  lastProgressAt?: string;
  [key: string]: unknown;
}

interface TaskPage {
  data?: CloudTask[];
  items?: CloudTask[];
  nextCursor?: string | null;
}

export const REPEATED_CURSOR = "Repeated task cursor";
export const TASKS_UNAVAILABLE = "Unable to load VM tasks";
export const TASK_SCOPES = ["shared:vm:manage", "*", "shared:*", "shared:vm:*"];

/** Follows `nextCursor` until there is none; a cursor seen twice fails. */
export async function loadAllTasks(get: (path: string) => Promise<unknown>): Promise<CloudTask[]> {
  const seen = new Set<string>();
  const tasks: CloudTask[] = [];
  let cursor: string | null = null;
  for (;;) {
    const path = "/cloud-vm-create/operations?background=true" + (cursor ? `&cursor=${encodeURIComponent(cursor)}` : "");
    const page = ((await get(path)) ?? {}) as TaskPage;
    tasks.push(...(page.data ?? page.items ?? []));
    const next = page.nextCursor;
    if (!next) return tasks;
    if (seen.has(next)) throw new Error(REPEATED_CURSOR);
    seen.add(next);
    cursor = next;
  }
}

export function mergeTask(tasks: CloudTask[], update: CloudTask): CloudTask[] {
  const at = tasks.findIndex((t) => t.id === update.id);
  if (at < 0) return [update, ...tasks];
  const next = tasks.slice();
  next[at] = { ...tasks[at], ...update };
  return next;
}

type TaskListener = (task: CloudTask) => void;
const announced = new Set<TaskListener>();

/** Hands a task that a page started (a purchase answered as a background task) to the task list. */
export function announceTask(task: CloudTask): void {
  for (const listener of [...announced]) listener(task);
}

export function onAnnouncedTask(listener: TaskListener): () => void {
  announced.add(listener);
  return () => void announced.delete(listener);
}

/**
 * The states of a machine's creation that the task view has words of its own for (the
 * "tasks.states" texts of the "cloud" namespace): under way, ready, in need of handling,
 * gone. Any other state reads in the shared status words when they have it, else as a
 * state this app does not know; never as the cloud's key.
 */
export const TASK_STATES = ["creating", "provisioning", "network", "agent", "checking", "ready", "failed", "needs-review", "network-review", "deleted"] as const;
const UNDER_WAY = new Set<string>(["creating", "provisioning", "network", "agent", "checking"]);
const NEEDS_HANDLING = new Set<string>(["failed", "needs-review", "network-review"]);

export interface TaskStateWords {
  /** The text key of the state's words. */
  key: string;
  colour: string;
  known: boolean;
}

/** The words and colour of a task's state; `has` tells whether a text key exists. Null without a state. */
export function taskStateWords(state: unknown, has: (key: string) => boolean): TaskStateWords | null {
  if (typeof state !== "string" || state === "") return null;
  if ((TASK_STATES as readonly string[]).includes(state)) {
    const colour = state === "ready" ? "green" : NEEDS_HANDLING.has(state) ? "red" : UNDER_WAY.has(state) ? "blue" : "gray";
    return { key: `cloud:tasks.states.${state}`, colour, known: true };
  }
  // A plain word only: a key path or a namespace in the cloud's text is no text key here.
  const shared = `common:statuses.${state}`;
  if (/^[A-Za-z0-9_-]+$/.test(state) && has(shared)) return { key: shared, colour: statusColour(state), known: true };
  return { key: "cloud:tasks.stateOther", colour: "gray", known: false };
}
