// The console's sections about people and what they may do: members with their invitations
// and direct scopes, and roles with their templates and editor. Their words are the
// "members" texts.
import { DirectScopes } from "../../permissions/DirectScopes";
import { RoleEditor } from "../../permissions/RoleEditor";
import type { ListSpec } from "../views/ResourceView";
import { ListPage } from "../views/ResourceView";

export type MembersSection = "members" | "roles";

function lists(section: MembersSection, org: string): ListSpec[] {
  const e = `/enterprises/${encodeURIComponent(org)}`;
  switch (section) {
    case "members":
      return [
        {
          label: "members.tabs.members",
          path: `${e}/users?includePending=true`,
          actions: [{ label: "directScopes", path: (id) => `${e}/members/${id}/direct-scopes`, panel: (id) => <DirectScopes org={org} userId={id} /> }],
        },
        { label: "members.tabs.invitations", path: `${e}/invitations` },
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
  return <ListPage key={section} ns="members" title={TITLES[section]} lists={lists(section, org)} />;
}
