import { describe, expect, it } from "vitest";
import { emptySelection, periodMonthsOf, selectionForCredential } from "../../src/cloud/machineSelection";
import { defaultRequest, requestForCredential } from "../../src/cloud/vmCreate";

describe("machine selection shared by both creation dialogs", () => {
  it.each<[unknown, number]>([
    [1, 1],
    [12, 12],
    ["3", 3],
    [2.7, 2],
    [0, 1],
    [-3, 1],
    ["", 1],
    ["x", 1],
  ])("a typed period %j counts as %i whole months", (typed, months) => {
    expect(periodMonthsOf(typed)).toBe(months);
  });

  it("a credential starts either dialog's selection over from the same fields", () => {
    const credential = { id: "cred-1", provider: "aliyun", name: "A" };
    expect(selectionForCredential(credential)).toEqual({ ...emptySelection(), credentialId: "cred-1", provider: "aliyun" });
    const request = requestForCredential(credential);
    const shared = Object.fromEntries(Object.keys(emptySelection()).map((k) => [k, request[k as keyof typeof request]]));
    expect(shared).toEqual(selectionForCredential(credential));
    expect({ ...defaultRequest(), ...emptySelection() }).toEqual(defaultRequest());
  });
});
