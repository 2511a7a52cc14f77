// Window modes: the compact 420 × 780 panel and the normal 1280 × 800 window. Every
// window step goes through a plugin command the permission tables grant to the main
// window: un-maximising uses the granted toggle after asking whether it is maximised.
import { desktopInvoke, isDesktop, rawInvoke } from "../native/bridge";
import { getItem, setItem } from "../storage";

export const KEY_MODE = "vorlix_window_mode";
export const KEY_PINNED = "vorlix_compact_pinned";
export type WindowMode = "compact" | "normal";

const WINDOW = { label: "main" };

export function storedMode(): WindowMode {
  return getItem("local", KEY_MODE) === "compact" ? "compact" : "normal";
}

export function pinned(): boolean {
  return getItem("local", KEY_PINNED) === "1";
}

async function unmaximize(): Promise<void> {
  const maximized = await rawInvoke("plugin:window|is_maximized", WINDOW);
  if (maximized === true) await rawInvoke("plugin:window|internal_toggle_maximize", WINDOW);
}

async function step(name: string, work: () => Promise<unknown>): Promise<void> {
  try {
    await work();
  } catch (error) {
    console.error(`[window-mode] ${name} failed:`, error);
  }
}

export async function enterCompact(): Promise<void> {
  setItem("local", KEY_MODE, "compact");
  if (!isDesktop()) return;
  await step("set_decorations", () => rawInvoke("plugin:window|set_decorations", { ...WINDOW, value: false }));
  await step("unminimize", () => rawInvoke("plugin:window|unminimize", WINDOW));
  await step("unmaximize", unmaximize);
  try {
    await desktopInvoke("resize_main_window", { width: 420, height: 780 });
  } catch (error) {
    console.error("[window-mode] resize_main_window failed:", error);
    return;
  }
  await step("set_always_on_top", () => rawInvoke("plugin:window|set_always_on_top", { ...WINDOW, value: pinned() }));
  await desktopInvoke("set_compact_mode", { compact: true }).catch((error) =>
    console.error("[window-mode] set_compact_mode invoke failed:", error),
  );
}

export async function enterNormal(): Promise<void> {
  setItem("local", KEY_MODE, "normal");
  if (!isDesktop()) return;
  await desktopInvoke("set_compact_mode", { compact: false }).catch((error) =>
    console.error("[window-mode] set_compact_mode invoke failed:", error),
  );
  await step("set_always_on_top", () => rawInvoke("plugin:window|set_always_on_top", { ...WINDOW, value: false }));
  await step("set_decorations", () => rawInvoke("plugin:window|set_decorations", { ...WINDOW, value: true }));
  await step("unminimize", () => rawInvoke("plugin:window|unminimize", WINDOW));
  await step("unmaximize", unmaximize);
  try {
    await desktopInvoke("resize_main_window", { width: 1280, height: 800 });
  } catch (error) {
    console.error("[window-mode] resize_main_window failed:", error);
    return;
  }
  await step("set_focus", () => rawInvoke("plugin:window|set_focus", WINDOW));
}

export async function setPinned(on: boolean): Promise<void> {
  setItem("local", KEY_PINNED, on ? "1" : "0");
  if (!isDesktop()) return;
  await step("set_always_on_top", () => rawInvoke("plugin:window|set_always_on_top", { ...WINDOW, value: on }));
}
