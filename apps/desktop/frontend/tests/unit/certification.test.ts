// The checks a developer's certification application passes before it is sent.
// Boundaries included.
import { describe, expect, it } from "vitest";
import { applicationProblems } from "../../src/pages/market/application";

describe("certification application", () => {
  const form = { developerName: "星河工作室", contactEmail: "dev@example.com", companyName: "", website: "", description: "" };
  it("asks for a name and a valid e-mail; an address, when given, must be a web address", () => {
    const cases: [string, Partial<typeof form>, Record<string, string>][] = [
      ["complete", {}, {}],
      ["nothing filled", { developerName: " ", contactEmail: "" }, { developerName: "certification.invalid.developerName", contactEmail: "certification.invalid.contactEmailMissing" }],
      ["an e-mail without a domain", { contactEmail: "dev@example" }, { contactEmail: "certification.invalid.contactEmail" }],
      ["an e-mail without @", { contactEmail: "dev-at-example.com" }, { contactEmail: "certification.invalid.contactEmail" }],
      ["spaces around are fine", { contactEmail: " dev@example.com " }, {}],
      ["a website without a scheme", { website: "example.com" }, { website: "certification.invalid.website" }],
      ["a website with one", { website: "https://example.com" }, {}],
    ];
    for (const [name, change, problems] of cases) expect(applicationProblems({ ...form, ...change }), name).toEqual(problems);
  });
});
