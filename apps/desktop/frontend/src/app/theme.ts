// The theme choice: light, dark or following the system.
import { getItem, setItem } from "../storage";

export const KEY_THEME = "vorlix_theme_pref";
export type ThemeChoice = "light" | "dark" | "auto";
export type ResolvedTheme = "light" | "dark";

export function storedTheme(): ThemeChoice {
  const value = getItem("local", KEY_THEME);
  return value === "light" || value === "dark" ? value : "auto";
}

export function saveTheme(choice: ThemeChoice): void {
  setItem("local", KEY_THEME, choice);
}

export function resolveTheme(choice: ThemeChoice, systemDark: boolean): ResolvedTheme {
  if (choice === "auto") return systemDark ? "dark" : "light";
  return choice;
}

export const NEXT_THEME: Record<ThemeChoice, ThemeChoice> = { light: "dark", dark: "auto", auto: "light" };

export function applyTheme(resolved: ResolvedTheme): void {
  const root = document.documentElement;
  root.classList.remove("light", "dark");
  root.classList.add(resolved);
  root.style.colorScheme = resolved;
}
