// Background cloud-machine tasks: the whole list, page by page.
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
