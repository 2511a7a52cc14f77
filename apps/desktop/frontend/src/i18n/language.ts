// The language a peer's text is written in, for the one choice the interface makes about
// it: shown as it is in an interface of the same language, or replaced by the interface's
// own words. This is the one place that decides it, and the rule is about script, never
// about what the text means: a text holding a Han character is Chinese; one holding Latin
// letters and no Han character is English; a text with neither (digits, signs, nothing)
// belongs to no language and reads in both.
import type { Language } from "./index";

export type TextLanguage = Language | null;

const HAN = /\p{Script=Han}/u;
const LATIN = /\p{Script=Latin}/u;

/** The language of a text by its script: "zh-CN" with any Han character, else "en-US" with Latin letters, else null. */
export function textLanguage(text: string): TextLanguage {
  if (HAN.test(text)) return "zh-CN";
  if (LATIN.test(text)) return "en-US";
  return null;
}

/** Whether a text reads in the interface's language (a text of no language reads in both). */
export function readsIn(text: string, language: Language): boolean {
  const own = textLanguage(text);
  return own === null || own === language;
}
