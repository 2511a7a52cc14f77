// What the enterprise overview points out: members without a role, shops nobody manages,
// and how many approvals wait.
type Row = Record<string, unknown>;

const present = (v: unknown) => (Array.isArray(v) ? v.length > 0 : v !== undefined && v !== null && v !== "");

/** Members holding no role: no non-empty `roles` list and no `role`, `roleId` or `roleName`. */
export function membersWithoutRole(members: Row[]): Row[] {
  return members.filter((m) => !present(m.roles) && !present(m.role) && !present(m.roleId) && !present(m.roleName));
}

const idText = (v: unknown) => (typeof v === "string" || typeof v === "number" ? String(v) : null);

/** Shops (not in the trash) that no membership row names by `shopId` (or `shop_id`). */
export function unmanagedShops(shops: Row[], memberships: Row[]): Row[] {
  const managed = new Set(memberships.map((m) => idText(m.shopId ?? m.shop_id)).filter((id): id is string => id !== null));
  return shops.filter((s) => {
    const id = idText(s.id);
    return id !== null && !managed.has(id) && !present(s.deletedAt);
  });
}

/** A row's name for the overview: name, display name, e-mail, else its id. */
export function rowName(row: Row): string {
  for (const key of ["name", "displayName", "email", "id"]) {
    const v = idText(row[key]);
    if (v) return v;
  }
  return "—";
}
