// Rules of the remote-machine terminal and file browser that need no page: connection
// records, session ids, remote path joining, sizes and the upload limit.
import { textLanguage } from "../i18n/language";
import { codedFailure, nativeWordsShown } from "../native/failure";

/** The largest file the browser uploads, in bytes; a file of exactly this size is sent. */
export const UPLOAD_LIMIT_BYTES = 104_857_600;

/** How a machine is reached; obtained from the cloud and passed to every native call. */
export interface Connection {
  vmId: string;
  host: string;
  port: number;
  user: string;
  password: string;
  /** The server's host key as the cloud knows it, checked by the native side when given. */
  hostKeyFingerprint?: string;
}

/** The machine the detail view shows. */
export interface Machine {
  id: string;
  name: string;
  provider: string;
  region: string;
  status: string;
  publicIp: string;
}

/** One row of a remote listing, as the native listing sends it. */
export interface Entry {
  name: string;
  size: number;
  is_dir: boolean;
  mtime: number;
}

const text = (value: unknown): string => (typeof value === "string" ? value : typeof value === "number" ? String(value) : "");

/** A machine record from a list row of the cloud (the address under either of its names). */
export function machineFrom(row: Record<string, unknown>): Machine {
  return {
    id: text(row.id),
    name: text(row.name) || text(row.id),
    provider: text(row.provider),
    region: text(row.region),
    status: text(row.status),
    publicIp: text(row.publicIp) || text(row.publicIpAddress),
  };
}

/**
 * The connection from the cloud's credential reply; null when the reply lacks a host,
 * a port the native side can take (0 to 65535), a user or a password.
 */
export function connectionFrom(vmId: string, reply: unknown): Connection | null {
  if (reply === null || typeof reply !== "object") return null;
  const r = reply as Record<string, unknown>;
  const port = typeof r.port === "string" && /^\d+$/.test(r.port) ? Number(r.port) : r.port;
  if (typeof r.host !== "string" || r.host === "") return null;
  if (typeof port !== "number" || !Number.isInteger(port) || port < 0 || port > 65535) return null;
  if (typeof r.user !== "string" || typeof r.password !== "string") return null;
  const connection: Connection = { vmId, host: r.host, port, user: r.user, password: r.password };
  if (typeof r.hostKeyFingerprint === "string" && r.hostKeyFingerprint !== "") connection.hostKeyFingerprint = r.hostKeyFingerprint;
  return connection;
}

/**
 * Why a native remote-machine command failed, as the native side marks it with a kind
 * beside its text: "hostKey" when the machine's host key was refused (the same key would
 * be refused again, so nothing retries it), "auth" when the machine refused the login,
 * "unreachable" when no connection came about (the name did not resolve, nothing
 * answered, or a step ran out of time), "denied" when the machine refused a file request
 * because the login has no right to it, "tooLarge" for a file over the upload limit,
 * "localFile" when the local file to upload could not be read; "other" for a failure that carries no kind (the
 * text alone). `text` is the native side's own text.
 */
export type RemoteFailureKind = "hostKey" | "auth" | "unreachable" | "denied" | "tooLarge" | "localFile" | "other";

export interface RemoteFailure {
  kind: RemoteFailureKind;
  text: string;
  /** Whether the native side wrote `text` for the person, as its code says. */
  shown?: boolean;
}

const NATIVE_KINDS: Record<string, RemoteFailureKind> = {
  host_key: "hostKey",
  auth: "auth",
  unreachable: "unreachable",
  denied: "denied",
  too_large: "tooLarge",
  local_file: "localFile",
};

export function remoteFailure(reason: unknown): RemoteFailure {
  if (reason !== null && typeof reason === "object") {
    const r = reason as { kind?: unknown; message?: unknown };
    const kind = typeof r.kind === "string" && Object.hasOwn(NATIVE_KINDS, r.kind) ? NATIVE_KINDS[r.kind] : undefined;
    if (kind && typeof r.message === "string") return { kind, text: r.message };
  }
  const failure = codedFailure(reason);
  const text = failure.message;
  // A fault of no more known kind is the command's own account: the person's sentence when
  // the native side wrote it (in Chinese), not a library's own words passed along.
  const shown = nativeWordsShown(reason) && (failure.code !== "FAILED" || textLanguage(text) === "zh-CN");
  return shown ? { kind: "other", text, shown: true } : { kind: "other", text };
}

/** Session ids "vmterm-<ms>-<n>", n counting the terminals opened in this page from 0. */
export function sessionIds(now: () => number = Date.now): () => string {
  let counter = 0;
  return () => `vmterm-${now()}-${counter++}`;
}

/**
 * The path of `name` inside `current`. ".." is the parent: `current` without a trailing
 * "/" cut at its last "/", and "/" when that leaves nothing.
 */
export function joinPath(current: string, name: string): string {
  if (name === "..") {
    const trimmed = current.endsWith("/") ? current.slice(0, -1) : current;
    const cut = trimmed.lastIndexOf("/");
    return cut <= 0 ? "/" : trimmed.slice(0, cut);
  }
  return `${current === "/" ? "" : current}/${name}`;
}

/** "/" and one crumb per segment of `path`, each naming the prefix it lists. */
export function crumbs(path: string): { label: string; path: string }[] {
  const out = [{ label: "/", path: "/" }];
  let prefix = "";
  for (const segment of path.split("/").filter((s) => s !== "")) {
    prefix += `/${segment}`;
    out.push({ label: segment, path: prefix });
  }
  return out;
}

/** The rows shown for a listing of `dir`: a ".." directory first unless `dir` is "/". */
export function rowsFor(dir: string, entries: Entry[]): Entry[] {
  return dir === "/" ? entries : [{ name: "..", size: 0, is_dir: true, mtime: 0 }, ...entries];
}

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

/** The size column: "—" for directories, else B, KB and MB with one decimal, GB with two. */
export function sizeText(entry: Pick<Entry, "size" | "is_dir">): string {
  if (entry.is_dir) return "—";
  const n = entry.size;
  if (n < KIB) return `${n} B`;
  if (n < MIB) return `${(n / KIB).toFixed(1)} KB`;
  if (n < GIB) return `${(n / MIB).toFixed(1)} MB`;
  return `${(n / GIB).toFixed(2)} GB`;
}

/** Whether a file of `size` bytes is refused before any native call. */
export function tooLargeToUpload(size: number): boolean {
  return size > UPLOAD_LIMIT_BYTES;
}

/** The last name of a local path ("/home/a/b.txt" gives "b.txt"). */
export function localName(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed.slice(trimmed.lastIndexOf("/") + 1) || trimmed;
}

/** A folder name as typed: trimmed; null when nothing is left. */
export function folderName(typed: string): string | null {
  const name = typed.trim();
  return name === "" ? null : name;
}
