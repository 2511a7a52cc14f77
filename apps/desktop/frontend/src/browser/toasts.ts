// Toasts of the launch flow: plain ones, loading ones that the flow dismisses, and the
// one toast per account that each login phase replaces.
import { notifications } from "@mantine/notifications";
import { i18next } from "../i18n";
import { toast, type ToastKind } from "../api/toast";

export const tr = (key: string, options?: Record<string, unknown>): string => i18next.t(key, options ?? {}) as string;

export function note(message: string, kind: ToastKind = "info", ms?: number, id?: string): void {
  toast(message, kind, id, ms);
}

let loadingSerial = 0;

/** Shows a loading toast; the returned function takes it away. */
export function loading(message: string): () => void {
  const id = `loading-${++loadingSerial}`;
  notifications.show({ id, message, loading: true, autoClose: false, withCloseButton: false });
  return () => notifications.hide(id);
}

/** A toast that replaces the one with the same id, if any. */
export function replaceable(id: string, message: string, options: { kind?: ToastKind; loading?: boolean; icon?: string } = {}): void {
  const colours: Record<ToastKind, string> = { info: "blue", success: "green", error: "red", warning: "yellow" };
  const text = options.icon ? `${options.icon} ${message}` : message;
  const shown = { id, message: text, color: colours[options.kind ?? "info"], loading: options.loading ?? false, autoClose: options.loading ? false : 4000 };
  notifications.hide(id);
  notifications.show(shown);
}
