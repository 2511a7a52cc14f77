// The checks the record forms make before anything is sent: an account's note and store
// profile. Boundaries included.
import { describe, expect, it, vi } from "vitest";

vi.mock("../../src/api/client", () => ({ api: {} }));

import { noteProblem, NOTE_MAX, storeProfileProblems, type StoreProfile } from "../../src/accounts/shopRecords";

describe("account records", () => {
  it("refuses an empty note and one over the limit", () => {
    const cases: [string, string | null][] = [
      ["", "empty"],
      [" \n ", "empty"],
      ["x", null],
      ["x".repeat(NOTE_MAX), null],
      ["x".repeat(NOTE_MAX + 1), "tooLong"],
    ];
    for (const [content, problem] of cases) expect(noteProblem(content), `${content.length} characters`).toBe(problem);
  });

  it("checks the contact fields only when given", () => {
    const blank: StoreProfile = { storeName: "", sellerId: "", companyName: "", contactEmail: "", contactPhone: "", address: "" };
    const cases: [string, Partial<StoreProfile>, Record<string, string>][] = [
      ["all empty", {}, {}],
      ["e-mail", { contactEmail: "ops@example.com" }, {}],
      ["not an e-mail", { contactEmail: "ops-at-example" }, { contactEmail: "email" }],
      ["phone", { contactPhone: "+1 (206) 555-0100" }, {}],
      ["not a phone", { contactPhone: "call me" }, { contactPhone: "phone" }],
      ["200 characters", { address: "x".repeat(200) }, {}],
      ["201 characters", { address: "x".repeat(201) }, { address: "tooLong" }],
    ];
    for (const [what, change, problems] of cases) expect(storeProfileProblems({ ...blank, ...change }), what).toEqual(problems);
  });
});
