// The app's texts for tests of pure rules: the translation files of each language with the
// built-in texts laid over them, as the running app holds them.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import i18next from "i18next";
import { BUILT_IN } from "../../src/i18n/builtin";

export const LANGS = ["zh-CN", "en-US"] as const;
export type Lang = (typeof LANGS)[number];

const LOCALES = join(__dirname, "../../public/locales");

const isRecord = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);
function merged(under: Record<string, unknown>, over: Record<string, unknown>): Record<string, unknown> {
  const out = { ...under };
  for (const [k, v] of Object.entries(over)) out[k] = isRecord(v) && isRecord(out[k]) ? merged(out[k] as Record<string, unknown>, v) : v;
  return out;
}

export function resources(lang: Lang): Record<string, Record<string, unknown>> {
  const out: Record<string, Record<string, unknown>> = {};
  for (const file of readdirSync(join(LOCALES, lang))) {
    if (file.endsWith(".json")) out[file.slice(0, -5)] = JSON.parse(readFileSync(join(LOCALES, lang, file), "utf8"));
  }
  for (const [ns, texts] of Object.entries(BUILT_IN[lang] as Record<string, Record<string, unknown>>)) out[ns] = merged(out[ns] ?? {}, texts);
  return out;
}

/** The shared i18next instance speaks `lang`, with both languages' texts loaded. */
export async function speak(lang: Lang): Promise<void> {
  if (!i18next.isInitialized) {
    await i18next.init({
      lng: lang,
      fallbackLng: "zh-CN",
      defaultNS: "common",
      resources: { "zh-CN": resources("zh-CN"), "en-US": resources("en-US") },
      interpolation: { escapeValue: false },
    });
  } else {
    await i18next.changeLanguage(lang);
  }
}
