import { isDesktop, rawInvoke } from "./bridge";

/** F12 opens the web view's developer tools; shells differ in the command's name. */
export function installDevtoolsShortcut(): void {
  if (!isDesktop()) return;
  window.addEventListener("keydown", (event) => {
    if (event.key !== "F12") return;
    event.preventDefault();
    rawInvoke("plugin:webview|open_devtools")
      .catch(() => rawInvoke("open_devtools"))
      .catch(() => undefined);
  });
}
