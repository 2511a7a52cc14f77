import { Grid, NavLink, Stack, Text } from "@mantine/core";
import { useTranslation } from "react-i18next";
import { Link, useParams } from "react-router-dom";
import { useAuth } from "../../auth/useAuth";
import { EnterpriseOverview } from "../../permissions/EnterpriseOverview";
import { agentListClient, SellerLists } from "../views/clients";
import type { ListSpec } from "../views/ResourceView";
import { ListPage } from "../views/ResourceView";
import { MembersSectionPage } from "./MembersSections";

export const SECTIONS = [
  "overview", "members", "roles", "departments", "sub-admins", "shop-binding", "permission-explorer", "requests", "sso",
  "integrations", "notifications", "cloud-credentials", "cloud-accounts", "ai-overview", "ai-permissions", "ai-quota",
  "ai-install-policy", "ai-audit", "audit-log",
] as const;
export type Section = (typeof SECTIONS)[number];

export function sectionOf(path: string | undefined): Section {
  const first = (path ?? "").split("/")[0] ?? "";
  return (SECTIONS as readonly string[]).includes(first) ? (first as Section) : "overview";
}

const MENU: { group: string; sections: Section[] }[] = [
  { group: "team", sections: ["overview", "members", "roles", "departments", "sub-admins"] },
  { group: "data", sections: ["shop-binding", "permission-explorer", "requests"] },
  { group: "config", sections: ["sso", "integrations", "notifications", "cloud-credentials", "cloud-accounts", "ai-overview", "ai-permissions", "ai-quota", "ai-install-policy"] },
  { group: "audit", sections: ["ai-audit", "audit-log"] },
];

/** The agent sections read through the agent-administration client. */
const agent = (specs: ListSpec[]): ListSpec[] => specs.map((s) => ({ ...s, client: agentListClient }));

function lists(section: Section, org: string): ListSpec[] {
  const e = `/enterprises/${encodeURIComponent(org)}`;
  const one = (path: string): ListSpec[] => [{ label: `sections.${section}`, path }];
  switch (section) {
    case "overview":
      return [{ label: "sections.overview", path: e, panel: <EnterpriseOverview org={org} /> }];
    case "members":
    case "roles":
      // Shown by their own page (MembersSections).
      return [];
    case "departments":
      return one("/departments");
    case "sub-admins":
      return one("/sub-admins");
    case "shop-binding":
      return [
        { label: "tabs.membership", path: "/enterprise-admin/shop-membership?limit=2000" },
        { label: "tabs.shopGroups", path: "/enterprise-admin/shop-groups" },
      ];
    case "permission-explorer":
      return one("/role-resource-grants");
    case "requests":
      return [
        {
          label: "sections.requests",
          path: "/enterprise-admin/permission-requests?state=pending",
          actions: [
            { label: "approve", path: (id) => `/enterprise-admin/permission-requests/${id}/approve` },
            { label: "reject", path: (id) => `/enterprise-admin/permission-requests/${id}/reject` },
          ],
        },
      ];
    case "sso":
      return one("/sso");
    case "integrations":
      return one("/integrations/settings");
    case "notifications":
      return [
        { label: "tabs.catalog", path: "/notifications/catalog" },
        { label: "tabs.quietHours", path: "/notifications/quiet-hours" },
      ];
    case "cloud-credentials":
      return one("/cloud-credentials");
    case "cloud-accounts":
      return one("/cloud-accounts");
    case "ai-overview":
      return agent(one("/market/openclaw/agents"));
    case "ai-permissions":
      return agent([
        { label: "tabs.skillGrants", path: "/platform/openclaw/skill-grants" },
        { label: "tabs.soulGrants", path: "/platform/openclaw/soul-grants" },
      ]);
    case "ai-quota":
      return agent(one("/platform/openclaw/quota/members"));
    case "ai-install-policy":
      return one("/marketplace/enterprise-policies");
    case "ai-audit":
      return agent(one("/platform/openclaw/audit/skill-invoke"));
    case "audit-log":
      return [{ label: "sections.audit-log", path: "/audit-logs/unified", listActions: [{ label: "export", path: "/audit-logs/export", download: "audit-logs.csv" }] }];
  }
}

export default function EnterpriseAdminConsole() {
  const { t } = useTranslation("enterpriseAdmin");
  const section = sectionOf(useParams()["*"]);
  const org = useAuth().orgId ?? "";
  return (
    <Grid>
      <Grid.Col span={{ base: 12, md: 3 }}>
        <Stack gap={4} data-testid="console-menu">
          {MENU.map((g) => (
            <Stack key={g.group} gap={0}>
              <Text size="xs" c="dimmed" fw={600}>
                {t(`groups.${g.group}`)}
              </Text>
              {g.sections.map((s) => (
                <NavLink key={s} component={Link} to={`/enterprise-admin/${s}`} label={t(`sections.${s}`)} active={s === section} />
              ))}
            </Stack>
          ))}
        </Stack>
      </Grid.Col>
      <Grid.Col span={{ base: 12, md: 9 }}>
        <SellerLists>
          {section === "members" || section === "roles" ? (
            <MembersSectionPage section={section} org={org} />
          ) : (
            <ListPage key={section} ns="enterpriseAdmin" title={`sections.${section}`} lists={lists(section, org)} />
          )}
        </SellerLists>
      </Grid.Col>
    </Grid>
  );
}
