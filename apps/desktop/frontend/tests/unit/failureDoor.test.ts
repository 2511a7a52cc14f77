// A native rejection reaches the words as the failure it is (its code beside its words),
// never as text: a page that turned it into text would lose the code the words are chosen
// by. And the one judge of a text's words reads only the free texts that carry nothing
// else, in the places named here.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

const SRC = join(__dirname, "../../src");

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : /\.tsx?$/.test(name) ? [path] : [];
  });
}

const sources = files(SRC).map((path) => ({ file: relative(SRC, path).split("\\").join("/"), text: readFileSync(path, "utf8") }));

/** The files (under src/) whose code matches `pattern`, comments left out. */
function using(pattern: RegExp): string[] {
  return sources
    .filter(({ text }) => pattern.test(text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/^\s*\/\/.*$/gm, "")))
    .map(({ file }) => file)
    .sort();
}

describe("the door between the native side and the words", () => {
  it("no page turns a native rejection into text before its words are chosen", () => {
    expect(using(/from\s+["'][./]*native\/errorText["']/)).toEqual([]);
  });

  it("the words of a failure are judged only where a peer's free text carries nothing else", () => {
    // The mailbox probe, the cookie check and the proxy check (the workbench), a background
    // task's error text (the task list, the creation progress), the gateway's refusals and
    // run texts (the AI workspace), an auto-login event's text (the account rows) and the
    // sign-in's refusal (the session).
    expect(using(/\b(?:writtenForPerson|peerFailureText)\s*\(/).filter((file) => file !== "wire/failure.ts")).toEqual([
      "ai/failureWords.ts",
      "auth/session.ts",
      "cloud/VmProgressPanel.tsx",
      "pages/accounts/AccountRowActions.tsx",
      "pages/accounts/Workbench.tsx",
      "shell/Tasks.tsx",
    ]);
  });

  it("a request helper's failure is typed: its raw text is no page's sentence", () => {
    // The shell client and the main client fail with the API error (status and code), the
    // page's own failures with PageFailure; neither throws a bare Error of its words.
    for (const file of ["api/client.ts", "browser/requests.ts", "browser/launch.ts", "sync/store.ts", "accounts/families.ts"]) {
      const text = sources.find((s) => s.file === file)!.text;
      expect(text, file).not.toMatch(/throw\s+new\s+Error\(/);
      expect(text, file).not.toMatch(/throw\s+\{\s*message/);
    }
  });
});
