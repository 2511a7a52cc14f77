// Toasts, told by kind; the app's toaster shows them.
import { notifications } from "@mantine/notifications";

export type ToastKind = "info" | "success" | "error" | "warning";

const colours: Record<ToastKind, string> = { info: "blue", success: "green", error: "red", warning: "yellow" };

/** The most toasts shown at once; later ones wait their turn. */
export const TOAST_LIMIT = 3;

/**
 * Shows a toast. The same words of the same kind again (a button pressed twice) take the
 * place of the toast already shown and start its time again, rather than stack over the
 * page.
 */
export function toast(message: string, kind: ToastKind = "info", id?: string, autoClose?: number): void {
  const key = id ?? `toast:${kind}:${message}`;
  notifications.hide(key);
  // The message is passed as a text node: nothing here is read as markup.
  notifications.show({ id: key, message, color: colours[kind], autoClose: autoClose ?? (kind === "error" ? 6000 : 4000) });
}
