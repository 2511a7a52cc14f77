// Languages: Chinese by default and as fallback, English on request. The choice lives
// only under "user_lang_pref". Texts load over HTTP from /locales; the few texts the
// app needs before they arrive are built in.
import i18next from "i18next";
import HttpBackend from "i18next-http-backend";
import { initReactI18next } from "react-i18next";
import { getItem, setItem } from "../storage";
import { BUILT_IN } from "./builtin";

export const KEY_LANG = "user_lang_pref";
export const LANGUAGES = ["zh-CN", "en-US"] as const;
export type Language = (typeof LANGUAGES)[number];

export const NAMESPACES = [
  "accounts", "adminui", "ai", "auth", "cloud", "commerce", "common", "compact", "compliance", "dashboard",
  "devices", "enterprise", "errors", "finance", "health", "market", "members", "nav", "notifications",
  "openclaw", "platform", "profiles", "protection", "recordings", "settings", "sharing", "sync", "enterpriseAdmin",
  "platformAdmin", "openclawAdmin",
];

export function storedLanguage(): Language {
  const value = getItem("local", KEY_LANG);
  return value === "en-US" ? "en-US" : "zh-CN";
}

/** Options of a lookup that are no values put into its text. */
const NOT_VALUES = new Set(["ns", "lng", "lngs", "defaultValue", "context", "postProcess", "replace", "keyPrefix", "interpolation"]);
const HAN = /\p{Script=Han}/u;
const LATIN_END = /[A-Za-z0-9]$/;
const LATIN_START = /^[A-Za-z0-9]/;

/**
 * A Chinese text with its values put in, a space set where a value's Latin letters meet a
 * Chinese character ("申请弹性 IP 没有完成", "改用 Vorlix 内核"), as the texts themselves are
 * written. Only the places where a value meets the text change.
 */
export function spacedValues(text: string, values: Record<string, unknown>): string {
  let out = text;
  for (const [key, value] of Object.entries(values)) {
    if (NOT_VALUES.has(key) || typeof value !== "string" || value === "") continue;
    let at = out.indexOf(value);
    while (at >= 0) {
      const end = at + value.length;
      const after = LATIN_END.test(value) && HAN.test(out[end] ?? "") ? " " : "";
      const before = LATIN_START.test(value) && at > 0 && HAN.test(out[at - 1]!) ? " " : "";
      out = out.slice(0, at) + before + value + after + out.slice(end);
      at = out.indexOf(value, end + before.length + after.length);
    }
  }
  return out;
}

export function setupI18n(): Promise<unknown> {
  const lng = storedLanguage();
  document.documentElement.lang = lng;
  i18next.on("languageChanged", (language) => {
    document.documentElement.lang = language;
  });
  const ready = i18next
    .use(HttpBackend)
    .use(initReactI18next)
    .use({
      type: "postProcessor",
      name: "spacedValues",
      // Texts only (a lookup for a whole block passes an object), in the language looked up.
      process: (value: unknown, _key: unknown, options: Record<string, unknown>, translator: { language?: string }) =>
        typeof value === "string" && (options.lng ?? translator.language) === "zh-CN" ? spacedValues(value, options) : value,
    })
    .init({
      postProcess: ["spacedValues"],
      lng,
      supportedLngs: [...LANGUAGES],
      fallbackLng: "zh-CN",
      defaultNS: "common",
      ns: NAMESPACES,
      load: "currentOnly",
      // React renders every text as text, never as markup, so nothing is escaped twice.
      interpolation: { escapeValue: false },
      backend: { loadPath: "/locales/{{lng}}/{{ns}}.json" },
      partialBundledLanguages: true,
      // Texts that arrive after a page has rendered (the files read under the built-in
      // texts, a language's files) render it again: else it keeps keys or loses columns.
      react: { useSuspense: false, bindI18n: "languageChanged loaded", bindI18nStore: "added" },
    });
  addBuiltIn();
  // A namespace that already holds texts counts as loaded and is not fetched: the files of
  // the namespaces that also have built-in texts are read now, and the built-in texts laid
  // over them again.
  return ready.then(() => readFilesUnderBuiltIn(lng));
}

async function readFilesUnderBuiltIn(language: Language): Promise<void> {
  const withFiles = Object.keys(BUILT_IN[language]).filter((ns) => NAMESPACES.includes(ns));
  await i18next.reloadResources([language], withFiles).catch(() => undefined);
  addBuiltIn();
}

function addBuiltIn(): void {
  for (const language of LANGUAGES) {
    for (const [ns, texts] of Object.entries(BUILT_IN[language])) {
      i18next.addResourceBundle(language, ns, texts, true, true);
    }
  }
}

export async function chooseLanguage(language: Language): Promise<void> {
  setItem("local", KEY_LANG, language);
  await i18next.changeLanguage(language);
  await readFilesUnderBuiltIn(language);
}

export { i18next };
