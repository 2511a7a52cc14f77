// How the health page reads the cloud's weighted factors: lists and maps, weights as
// shares or percentages, and what it leaves out. Boundaries included.
import { describe, expect, it } from "vitest";
import { factorsOf } from "../../src/pages/health/factors";

describe("health factors", () => {
  it("reads lists and maps, weights as shares or percentages, the five first in their order", () => {
    const cases: [string, unknown, { key: string; weight: number | null; score: number | null }[]][] = [
      ["nothing", undefined, []],
      ["not a list or map", "fingerprint", []],
      [
        "a list out of order, with a factor beyond the five",
        [
          { key: "zz_extra", weight: 0, score: 10 },
          { key: "association", weight: 0.15, score: 30 },
          { key: "fingerprint", weight: 0.25, score: 95 },
        ],
        [
          { key: "fingerprint", weight: 0.25, score: 95 },
          { key: "association", weight: 0.15, score: 30 },
          { key: "zz_extra", weight: 0, score: 10 },
        ],
      ],
      ["a weight of 1 is the whole score", [{ key: "network", weight: 1, score: 0 }], [{ key: "network", weight: 1, score: 0 }]],
      ["a weight above 1 is a percentage", [{ key: "network", weight: 25, score: 50 }], [{ key: "network", weight: 0.25, score: 50 }]],
      ["a map of scores, no weights", { session: 88, activity: 70 }, [{ key: "session", weight: null, score: 88 }, { key: "activity", weight: null, score: 70 }]],
      ["a map of records with value", { session: { weight: 0.2, value: 75 } }, [{ key: "session", weight: 0.2, score: 75 }]],
      ["entries without a key or with text values", [{ weight: 0.2 }, { key: "session", weight: "0.2", score: "75" }], [{ key: "session", weight: null, score: null }]],
    ];
    for (const [name, reply, factors] of cases) expect(factorsOf(reply), name).toEqual(factors);
  });
});
