// What a page's report may carry into the app's log: its own message and the failure's
// words, never an object or list passed along with them.
import { describe, expect, it } from "vitest";
import { reportLine, thrownAt } from "../../src/native/pageLog";
import { codedFailure } from "../../src/native/failure";

describe("page log reports", () => {
  class Reply {
    body = '{"password":"hunter2"}';
  }
  it.each<[string, unknown[], string]>([
    ["the page's message and an error", ["[launch] launch failed:", new TypeError("Load failed")], "[launch] launch failed: TypeError: Load failed"],
    ["a native rejection keeps its code", ["[x] failed:", codedFailure({ code: "FAILED", message: "spawn failed" })], "[x] failed: spawn failed [FAILED]"],
    ["a text, a number and a yes", ["[kernel] check failed:", "vorlix_browser", 3, true], "[kernel] check failed: vorlix_browser 3 true"],
    ["an object passed along is named only", ["[login] sent", { user: "bob", password: "hunter2" }], "[login] sent [object]"],
    ["a list passed along is counted only", ["[login] pairs", [["password", "hunter2"]]], "[login] pairs [list of 1]"],
    ["an object of a class is named by its class", ["[http] reply", new Reply()], "[http] reply [Reply]"],
    ["nothing at all", ["[x]", undefined, null], "[x] undefined null"],
  ])("%s", (_, parts, expected) => {
    expect(reportLine(parts)).toBe(expected);
    expect(reportLine(parts)).not.toContain("hunter2");
  });

  it("says where an uncaught failure was thrown without the script's query", () => {
    expect(thrownAt("vorlix://localhost/assets/index-1a.js?t=abc", 12, 5)).toBe("(at /assets/index-1a.js:12:5)");
    expect(thrownAt("", 0, 0)).toBe("");
  });
});
