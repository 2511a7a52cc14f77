// The organisation's own devices (its own proxies and machines that accounts leave through):
// the new device's fields, their checks, the connection test and the creation.
import { api } from "../api/client";

export const DEVICE_PROTOCOLS = ["socks5", "http", "https"] as const;
export type DeviceProtocol = (typeof DEVICE_PROTOCOLS)[number];

export interface DeviceDraft {
  name: string;
  protocol: DeviceProtocol;
  host: string;
  /** As typed; checked by `deviceProblems`. */
  port: string;
  username: string;
  password: string;
  note: string;
}

export const emptyDevice = (): DeviceDraft => ({ name: "", protocol: "socks5", host: "", port: "", username: "", password: "", note: "" });

/** Why a field cannot be sent, as keys of "custom.invalid"; empty when the device can be. */
export type DeviceProblems = Partial<Record<keyof DeviceDraft, string>>;

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
const HOSTNAME = /^(?=.{1,253}$)([a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)(\.[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$/;
const IPV6 = /^\[?[0-9a-fA-F:]+(%[\w.]+)?\]?$/;

export function isHost(host: string): boolean {
  if (IPV4.test(host)) return true;
  // Four dotted numbers that are not an address are a mistyped address, not a name.
  if (/^[\d.]+$/.test(host)) return false;
  return HOSTNAME.test(host) || (host.includes(":") && IPV6.test(host));
}

/** The port as a number, or null when it is not a whole number from 1 to 65535. */
export function portOf(text: string): number | null {
  const t = text.trim();
  if (!/^\d{1,5}$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}

export function deviceProblems(d: DeviceDraft): DeviceProblems {
  const p: DeviceProblems = {};
  if (!d.name.trim()) p.name = "nameRequired";
  else if (d.name.trim().length > 64) p.name = "nameTooLong";
  if (!d.host.trim()) p.host = "hostRequired";
  else if (!isHost(d.host.trim())) p.host = "host";
  if (!d.port.trim()) p.port = "portRequired";
  else if (portOf(d.port) === null) p.port = "port";
  if (d.password && !d.username.trim()) p.username = "userForPassword";
  if (d.note.length > 500) p.note = "noteTooLong";
  return p;
}

/** The connection settings as the cloud takes them (no empty credentials). */
function connection(d: DeviceDraft) {
  return {
    protocol: d.protocol,
    host: d.host.trim(),
    port: portOf(d.port),
    ...(d.username.trim() ? { username: d.username.trim() } : {}),
    ...(d.password ? { password: d.password } : {}),
  };
}

export interface DeviceTest {
  ok: boolean;
  latencyMs: number | null;
  exitIp: string | null;
  /** The cloud's own account of a failed test (shown only behind the details). */
  error: string | null;
}

export async function testDevice(d: DeviceDraft): Promise<DeviceTest> {
  const reply = ((await api.post<Record<string, unknown>>("/custom-devices/test", connection(d))) ?? {}) as Record<string, unknown>;
  return {
    ok: reply.ok === true,
    latencyMs: typeof reply.latencyMs === "number" ? reply.latencyMs : null,
    exitIp: typeof reply.exitIp === "string" ? reply.exitIp : typeof reply.ip === "string" ? reply.ip : null,
    error: typeof reply.error === "string" ? reply.error : typeof reply.message === "string" ? reply.message : null,
  };
}

export async function createDevice(d: DeviceDraft): Promise<string | null> {
  const reply = await api.post<Record<string, unknown> | undefined>("/custom-devices", {
    name: d.name.trim(),
    ...connection(d),
    ...(d.note.trim() ? { note: d.note.trim() } : {}),
  });
  return typeof reply?.id === "string" ? reply.id : null;
}

const enc = encodeURIComponent;
const textOf = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");

export interface StoredDevice {
  draft: DeviceDraft;
  /** The cloud keeps a password for it (never shown): left empty, it stays. */
  hasPassword: boolean;
}

/** A device as the cloud keeps it, as the form's fields (its password is never sent back). */
export async function loadDevice(id: string): Promise<StoredDevice> {
  const r = ((await api.get<Record<string, unknown> | null>(`/custom-devices/${enc(id)}`)) ?? {}) as Record<string, unknown>;
  const protocol = (DEVICE_PROTOCOLS as readonly string[]).includes(textOf(r.protocol)) ? (r.protocol as DeviceProtocol) : "socks5";
  return {
    draft: { name: textOf(r.name), protocol, host: textOf(r.host), port: textOf(r.port), username: textOf(r.username), password: "", note: textOf(r.note) },
    hasPassword: r.hasPassword === true,
  };
}

/** Saves an edited device; an empty password leaves the kept one as it is. */
export async function updateDevice(id: string, d: DeviceDraft): Promise<void> {
  await api.patch(`/custom-devices/${enc(id)}`, { name: d.name.trim(), ...connection(d), note: d.note.trim() });
}
