import { createContext, useContext, useEffect, useState } from "react";
import { applyTheme, KEY_THEME, resolveTheme, saveTheme, storedTheme, type ResolvedTheme, type ThemeChoice } from "../app/theme";

interface ThemeState {
  choice: ThemeChoice;
  resolved: ResolvedTheme;
  choose: (choice: ThemeChoice) => void;
}

const ThemeContext = createContext<ThemeState>({ choice: "auto", resolved: "light", choose: () => {} });
const darkQuery = () => window.matchMedia?.("(prefers-color-scheme: dark)");

export function ThemeProvider({ children }: { children: React.ReactNode }) {
  const [choice, setChoice] = useState<ThemeChoice>(storedTheme);
  const [systemDark, setSystemDark] = useState(() => darkQuery()?.matches ?? false);
  const resolved = resolveTheme(choice, systemDark);

  useEffect(() => applyTheme(resolved), [resolved]);
  useEffect(() => {
    const query = darkQuery();
    const onChange = (e: MediaQueryListEvent) => setSystemDark(e.matches);
    query?.addEventListener("change", onChange);
    // A choice made in another window of the app is taken over.
    const onStorage = (e: StorageEvent) => e.key === KEY_THEME && setChoice(storedTheme());
    window.addEventListener("storage", onStorage);
    return () => {
      query?.removeEventListener("change", onChange);
      window.removeEventListener("storage", onStorage);
    };
  }, []);

  const choose = (next: ThemeChoice) => {
    saveTheme(next);
    setChoice(next);
  };
  return <ThemeContext.Provider value={{ choice, resolved, choose }}>{children}</ThemeContext.Provider>;
}

export const useTheme = () => useContext(ThemeContext);
