// In the desktop the page's blocking confirmation becomes the dialog plugin's native
// one, which answers asynchronously: callers await `confirmAction`.
import { isDesktop, rawInvoke } from "../native/bridge";

export async function confirmAction(message: string): Promise<boolean> {
  if (!isDesktop()) return window.confirm(message);
  try {
    const answer = await rawInvoke("plugin:dialog|message", { message, buttons: "OkCancel" });
    return answer === "Ok" || answer === true;
  } catch {
    return false;
  }
}
