// Toasts, told by kind; the app's toaster shows them.
import { notifications } from "@mantine/notifications";

export type ToastKind = "info" | "success" | "error" | "warning";

const colours: Record<ToastKind, string> = { info: "blue", success: "green", error: "red", warning: "yellow" };

export function toast(message: string, kind: ToastKind = "info", id?: string): void {
  // The message is passed as a text node: nothing here is read as markup.
  notifications.show({ id, message, color: colours[kind], autoClose: kind === "error" ? 6000 : 4000 });
}
