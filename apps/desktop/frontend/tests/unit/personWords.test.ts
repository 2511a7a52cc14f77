// Small rules of how values read for a person: Chinese text spaced where a value's Latin meets
// it, numbers that are codes shown digit by digit, a record's ids left to its details (or
// read as the name the record gives), and a record asked about by its name, not its id.
import { describe, expect, it } from "vitest";
import { spacedValues } from "../../src/i18n";
import { isRecordId, namedBy } from "../../src/views/Cells";
import { cellKind } from "../../src/views/rows";
import { recordName } from "../../src/views/removal";

describe("how values read", () => {
  it("spaces a value's Latin letters from the Chinese text around it, and nothing else", () => {
    const cases: [string, Record<string, unknown>, string][] = [
      ["申请弹性 IP没有完成：云端服务出现故障。", { what: "申请弹性 IP" }, "申请弹性 IP 没有完成：云端服务出现故障。"],
      ["启动时会改用Vorlix 内核。", { kind: "Vorlix 内核" }, "启动时会改用 Vorlix 内核。"],
      ["已创建站点账号“Shop A”", { name: "Shop A" }, "已创建站点账号“Shop A”"],
      ["读取浏览器环境没有完成。", { what: "读取浏览器环境" }, "读取浏览器环境没有完成。"],
      ["共 3 个", { count: 3 }, "共 3 个"],
      ["默认Vorlix", { defaultValue: "默认Vorlix" }, "默认Vorlix"],
    ];
    for (const [text, values, expected] of cases) expect(spacedValues(text, values), text).toBe(expected);
  });

  it("reads ports and process ids as codes, amounts and counts as numbers", () => {
    const cases: [string, unknown, string][] = [
      ["port", 1081, "code"],
      ["cdpPort", 9222, "code"],
      ["pid", 48213, "code"],
      ["memberCount", 1081, "number"],
      ["price", 1081, "money"],
    ];
    for (const [key, value, kind] of cases) expect(cellKind({ key }, value), key).toBe(kind);
  });

  it("leaves a record's ids out of its lines unless the record names them", () => {
    expect(["id", "allocationId", "browserProfileId", "sellerId", "instanceId", "name", "paid"].filter(isRecordId)).toEqual(["id", "allocationId", "browserProfileId"]);
    const record = { id: "lnk-11", browserProfileId: "p-a1", profileName: "美区环境", accountId: "a-1", accountName: "Alpha", allocationId: "alloc-61" };
    expect(["id", "browserProfileId", "accountId", "allocationId"].map((k) => namedBy(record, k))).toEqual([null, "profileName", "accountName", null]);
  });

  it("asks about a record by its name, its pattern or its address; never by its id", () => {
    expect(recordName({ id: "rule-1", pattern: "*.compare.example", action: "block" })).toBe("*.compare.example");
    expect(recordName({ id: "w-1", name: "订单通知", url: "https://hooks.example/a" })).toBe("订单通知");
    expect(recordName({ id: "rule-2" })).toBe("");
  });
});
