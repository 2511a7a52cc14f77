// The console's sections about people and what they may do: members with their invitations
// and direct scopes, and roles with their templates and editor. Their words are the
// "members" texts.
import type { TFunction } from "i18next";
import { useTranslation } from "react-i18next";
import { DirectScopes } from "../../permissions/DirectScopes";
import { MemberRoles } from "../../permissions/MemberRoles";
import { RoleEditor } from "../../permissions/RoleEditor";
import { api } from "../../api/client";
import type { FieldOption, FormField } from "../../views/ActionForm";
import { rowsOf } from "../../views/rows";
import type { ListSpec } from "../../views/ResourceView";
import { ListPage } from "../../views/ResourceView";

export type MembersSection = "members" | "roles";

/** The organisation's roles to offer an invitee, by name. */
async function roleChoices(org: string): Promise<FieldOption[]> {
  const rows = rowsOf(await api.get<unknown>(`/enterprises/${encodeURIComponent(org)}/roles`)) ?? [];
  return rows.flatMap((r) => {
    const name = typeof r.name === "string" && r.name ? r.name : typeof r.id === "string" ? r.id : null;
    const label = typeof r.displayName === "string" && r.displayName ? r.displayName : name;
    return name && label ? [{ value: name, label }] : [];
  });
}

/** What an invitation asks: the invitee's e-mail and, if chosen, one of the organisation's roles. */
export const inviteFields = (t: TFunction, org: string): FormField[] => [
  { key: "email", label: t("members:invite.email"), required: true },
  { key: "role", label: t("members:invite.role"), choices: { key: `roles:${org}`, load: () => roleChoices(org) } },
];

const nameOf = (row: Record<string, unknown>) => String(row.email ?? row.name ?? row.id ?? "");
const isPending = (row: Record<string, unknown>) => row.status === "pending";

function lists(section: MembersSection, org: string, t: TFunction): ListSpec[] {
  const e = `/enterprises/${encodeURIComponent(org)}`;
  switch (section) {
    case "members":
      return [
        {
          label: "members.tabs.members",
          path: `${e}/users?includePending=true`,
          actions: [
            { label: "directScopes", path: (id) => `${e}/members/${id}/direct-scopes`, panel: (id) => <DirectScopes org={org} userId={id} /> },
            {
              label: "memberRoles",
              text: t("members:memberRoles.action"),
              when: (row) => !isPending(row),
              path: (id) => `${e}/members/${id}/roles`,
              panel: (id, row) => <MemberRoles org={org} userId={id} member={row} />,
            },
            {
              label: "removeMember",
              text: t("members:remove.action"),
              method: "DELETE",
              path: (id) => `${e}/users/${id}`,
              confirm: (row) => ({
                title: t(isPending(row) ? "members:remove.pendingTitle" : "members:remove.title"),
                message: t(isPending(row) ? "members:remove.pendingMessage" : "members:remove.message", { name: nameOf(row) }),
                confirmLabel: t("members:remove.ok"),
              }),
              done: t("members:remove.done"),
            },
          ],
        },
        {
          label: "members.tabs.invitations",
          path: `${e}/invitations`,
          listActions: [{ label: "invite", path: `${e}/invitations`, text: t("members:invite.action"), form: inviteFields(t, org), done: t("members:invite.sent") }],
          actions: [
            {
              label: "resendInvitation",
              text: t("members:invite.resend"),
              when: isPending,
              path: () => `${e}/invitations`,
              body: (_id, row) => ({ email: row.email, ...(row.role ? { role: row.role } : {}) }),
              done: t("members:invite.sent"),
            },
          ],
        },
      ];
    case "roles":
      return [
        { label: "roles.tabs.roles", path: `${e}/roles` },
        { label: "roles.tabs.roleTemplates", path: "/enterprise-admin/roles" },
        { label: "roles.tabs.roleEditor", path: "role-editor", panel: <RoleEditor org={org} /> },
      ];
  }
}

const TITLES: Record<MembersSection, string> = { members: "members.title", roles: "roles.title" };

export function MembersSectionPage({ section, org }: { section: MembersSection; org: string }) {
  const { t } = useTranslation("members");
  return <ListPage key={section} ns="members" title={TITLES[section]} lists={lists(section, org, t)} />;
}
