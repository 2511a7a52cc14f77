// The checks the record forms make before anything is sent: a custom device's fields, an
// evidence package's period, an account's note and store profile. Boundaries included.
import { describe, expect, it, vi } from "vitest";

vi.mock("../../src/api/client", () => ({ api: {} }));

import { noteProblem, NOTE_MAX, storeProfileProblems, type StoreProfile } from "../../src/accounts/shopRecords";
import { deviceProblems, emptyDevice, isHost, portOf } from "../../src/devices/customDevices";
import { evidenceFileName, periodProblem } from "../../src/pages/compliance/evidence";

describe("custom device fields", () => {
  it("reads a port only as a whole number from 1 to 65535", () => {
    const cases: [string, number | null][] = [
      ["", null],
      ["0", null],
      ["1", 1],
      [" 1080 ", 1080],
      ["65535", 65535],
      ["65536", null],
      ["-1", null],
      ["80.5", null],
      ["1e3", null],
      ["008080", null],
    ];
    for (const [text, port] of cases) expect(portOf(text), JSON.stringify(text)).toBe(port);
  });

  it("takes IP addresses and domain names as hosts, nothing else", () => {
    const cases: [string, boolean][] = [
      ["203.0.113.8", true],
      ["0.0.0.0", true],
      ["255.255.255.255", true],
      ["256.1.1.1", false],
      ["203.0.113", false],
      ["proxy.example.com", true],
      ["localhost", true],
      ["my-proxy", true],
      ["-bad.example.com", false],
      ["bad_name.example.com", false],
      ["has space", false],
      ["2001:db8::1", true],
      ["[2001:db8::1]", true],
      ["http://proxy.example.com", false],
      ["", false],
    ];
    for (const [host, ok] of cases) expect(isHost(host), host).toBe(ok);
  });

  it("names each field to change; a complete device has none", () => {
    const good = { ...emptyDevice(), name: "办公室代理", host: "203.0.113.8", port: "1080" };
    const cases: [string, Partial<typeof good>, Record<string, string>][] = [
      ["empty form", { name: "", host: "", port: "" }, { name: "nameRequired", host: "hostRequired", port: "portRequired" }],
      ["complete", {}, {}],
      ["blank name", { name: "   " }, { name: "nameRequired" }],
      ["name of 64", { name: "设".repeat(64) }, {}],
      ["name of 65", { name: "设".repeat(65) }, { name: "nameTooLong" }],
      ["bad host", { host: "203.0.113.300" }, { host: "host" }],
      ["port 0", { port: "0" }, { port: "port" }],
      ["password without user", { password: "pw" }, { username: "userForPassword" }],
      ["user without password", { username: "ops" }, {}],
      ["user and password", { username: "ops", password: "pw" }, {}],
      ["note of 500", { note: "x".repeat(500) }, {}],
      ["note of 501", { note: "x".repeat(501) }, { note: "noteTooLong" }],
    ];
    for (const [what, change, problems] of cases) expect(deviceProblems({ ...good, ...change }), what).toEqual(problems);
  });
});

describe("evidence package period", () => {
  it("needs both days, the first not after the last", () => {
    const cases: [string, string, string | null][] = [
      ["2026-11-01", "2026-11-30", null],
      ["2026-11-30", "2026-11-30", null],
      ["2026-12-01", "2026-11-30", "order"],
      ["", "2026-11-30", "fromRequired"],
      ["2026-11-01", "", "toRequired"],
      ["2026/11/01", "2026-11-30", "fromRequired"],
    ];
    for (const [from, to, problem] of cases) expect(periodProblem(from, to), `${from}..${to}`).toBe(problem);
    expect(evidenceFileName("2026-11-01", "2026-11-30")).toBe("evidence-package-2026-11-01_2026-11-30.zip");
  });
});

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
