// In the desktop the page's blocking confirmation becomes the dialog plugin's native
// one, which answers asynchronously: callers await `confirmAction`. Its buttons speak the
// interface's language, as every in-page confirmation does.
import { i18next } from "../i18n";
import { isDesktop, rawInvoke } from "../native/bridge";

export async function confirmAction(message: string): Promise<boolean> {
  if (!isDesktop()) return window.confirm(message);
  const ok = i18next.t("common:confirmDialog.ok");
  const cancel = i18next.t("common:confirmDialog.cancel");
  try {
    // With labels of its own the dialog answers with the label of the button pressed.
    const answer = await rawInvoke("plugin:dialog|message", { message, buttons: { ok, cancel } });
    return answer === ok || answer === "Ok" || answer === true;
  } catch {
    return false;
  }
}
