// The cloud's side of a machine's terminal and files: connection credentials and the
// terminal audit record.
import { api } from "../api/client";
import { toast } from "../api/toast";
import { failureText } from "../wire/failure";
import { i18next } from "../i18n";
import { connectionFrom, type Connection } from "./rules";

const PREFIX = "/platform/vm-ops";

const vmPath = (vmId: string) => `${PREFIX}/vms/${encodeURIComponent(vmId)}`;

/** The machine's connection; a failure is shown as a toast and yields null. */
export async function fetchConnection(vmId: string): Promise<Connection | null> {
  try {
    const reply = await api.post<unknown>(`${vmPath(vmId)}/ssh-credential`);
    const connection = connectionFrom(vmId, reply);
    if (!connection) toast(i18next.t("cloud:vmDetail.credentialFailed", { text: i18next.t("cloud:vmDetail.incompleteConnection") }), "error");
    return connection;
  } catch (error) {
    toast(i18next.t("cloud:vmDetail.credentialFailed", { text: failureText(error, i18next.t) }), "error");
    return null;
  }
}

/** Starts the terminal's audit record; its id, or null. Silent. */
export async function startAudit(connection: Connection): Promise<string | null> {
  try {
    const reply = await api.post<{ auditId?: unknown }>(`${vmPath(connection.vmId)}/terminal-sessions`);
    const id = reply?.auditId;
    return typeof id === "string" && id !== "" ? id : typeof id === "number" ? String(id) : null;
  } catch {
    return null;
  }
}

/** Ends the audit record. Silent. */
export async function endAudit(auditId: string): Promise<void> {
  try {
    await api.patch(`${PREFIX}/terminal-sessions/${encodeURIComponent(auditId)}`, { disconnectReason: "closed-by-user" });
  } catch {
    // The record stays open on the cloud; nothing to show.
  }
}
