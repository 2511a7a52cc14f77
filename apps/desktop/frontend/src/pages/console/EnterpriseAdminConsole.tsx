import { Grid, NavLink, Stack, Text } from "@mantine/core";
import { useTranslation } from "react-i18next";
import { Link, useParams } from "react-router-dom";
import { useAuth } from "../../auth/useAuth";
import { EnterpriseOverview } from "../../permissions/EnterpriseOverview";
import { agentListClient, SellerLists } from "../../views/clients";
import type { ListAction, ListSpec, RowAction } from "../../views/ResourceView";
import { ListPage, ResourceList } from "../../views/ResourceView";
import { recordName, removal } from "../../views/removal";
import { i18next } from "../../i18n";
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

/** A section's page: the texts it speaks through (namespace), its title and its lists. */
export interface SectionPage {
  ns: string;
  title: string;
  lists: ListSpec[];
}

type T = typeof i18next.t;

/** A department's members, each removed from it after a question. */
function departmentMembers(t: T): RowAction {
  return {
    label: "memberList",
    text: t("enterprise:departments.manageMembers"),
    path: (id) => `/departments/${id}/members`,
    panel: (department) => {
      const members = `/departments/${encodeURIComponent(department)}/members`;
      return (
        <ResourceList
          path={members}
          ns="enterprise"
          what={t("enterprise:departments.manageMembers")}
          idOf={(row) => (typeof row.userId === "string" ? row.userId : typeof row.id === "string" ? row.id : null)}
          actions={[
            {
              ...removal(t, (userId) => `/departments/${encodeURIComponent(department)}/members/${userId}`, "removeFromDepartment"),
              text: t("enterprise:departments.removeMember"),
              confirm: (row) => ({
                title: t("enterprise:departments.removeMember"),
                message: t("enterprise:departments.removeMemberMessage", { name: recordName(row) }),
                confirmLabel: t("common:removal.ok"),
              }),
            },
          ]}
        />
      );
    },
  };
}

function departments(t: T): SectionPage {
  return {
    ns: "enterprise",
    title: "departments.title",
    lists: [
      {
        label: "departments.title",
        path: "/departments",
        actions: [
          { label: "members", method: "GET", path: (id) => `/departments/${id}/members` },
          departmentMembers(t),
          {
            label: "setLeader",
            path: (id) => `/departments/${id}/set-leader`,
            form: (row) => [{ key: "userId", label: t("enterprise:departments.leaderId"), required: true, initial: typeof row.leaderId === "string" ? row.leaderId : "" }],
            done: t("enterprise:departments.leaderSet"),
          },
          removal(t, (id) => `/departments/${id}`),
        ],
      },
    ],
  };
}

function shopBinding(t: T): SectionPage {
  return {
    ns: "adminui",
    title: "shopMembership.title",
    lists: [
      {
        label: "shopMembership.tabs.membership",
        path: "/enterprise-admin/shop-membership?limit=2000",
        actions: [removal(t, (id) => `/enterprise-admin/shop-membership/${id}`, "revoke")],
        batchActions: [
          {
            label: "bulkRevoke",
            text: t("adminui:shopMembership.bulkRevoke"),
            path: "/enterprise-admin/shop-membership/bulk-revoke",
            body: (ids) => ({ ids }),
            confirm: (count) => ({ title: t("adminui:shopMembership.bulkRevoke"), message: t("adminui:shopMembership.bulkRevokeMessage", { count }), confirmLabel: t("common:removal.ok") }),
          },
        ],
      },
      {
        label: "shopMembership.tabs.shopGroups",
        path: "/enterprise-admin/shop-groups",
        actions: [
          { label: "members", method: "GET", path: (id) => `/enterprise-admin/shop-groups/${id}/members` },
          removal(t, (id) => `/enterprise-admin/shop-groups/${id}`),
        ],
      },
    ],
  };
}

function requests(): SectionPage {
  return {
    ns: "members",
    title: "permissionRequests.title",
    lists: [
      {
        label: "permissionRequests.title",
        path: "/enterprise-admin/permission-requests?state=pending",
        actions: [
          { label: "approve", path: (id) => `/enterprise-admin/permission-requests/${id}/approve` },
          { label: "reject", path: (id) => `/enterprise-admin/permission-requests/${id}/reject` },
          { label: "cancel", path: (id) => `/enterprise-admin/permission-requests/${id}/cancel` },
        ],
      },
    ],
  };
}

function integrations(t: T): SectionPage {
  return {
    ns: "settings",
    title: "integrations.title",
    lists: [
      {
        label: "integrations.title",
        path: "/integrations/settings",
        actions: [
          { label: "test", path: (id) => `/integrations/settings/${id}/test` },
          {
            label: "syncContacts",
            text: t("settings:integrations.syncContacts"),
            when: (row) => typeof row.provider === "string",
            path: (_id, row) => `/hris/sync/${encodeURIComponent(String(row.provider))}/contacts`,
            done: t("settings:integrations.contactsSynced"),
          },
          removal(t, (id) => `/integrations/settings/${id}`),
        ],
      },
    ],
  };
}

function aiPermissions(t: T): SectionPage {
  return {
    ns: "openclaw",
    title: "openclawAdmin:enterprise.permissions.title",
    lists: agent([
      { label: "openclawAdmin:enterprise.permissions.tabs.skillGrants", path: "/platform/openclaw/skill-grants", actions: [removal(t, (id) => `/platform/openclaw/skill-grants/${id}`, "revoke")] },
      { label: "openclawAdmin:enterprise.permissions.tabs.soulGrants", path: "/platform/openclaw/soul-grants", actions: [removal(t, (id) => `/platform/openclaw/soul-grants/${id}`, "revoke")] },
    ]),
  };
}

function aiQuota(t: T): SectionPage {
  const setQuota: RowAction = {
    label: "setQuota",
    text: t("openclaw:quota.set"),
    method: "PUT",
    path: (id) => `/platform/openclaw/quota/config/users/${id}`,
    form: (row) => [{ key: "monthlyLimit", label: t("openclaw:quota.monthlyLimit"), number: true, required: true, initial: typeof row.monthlyLimit === "number" ? String(row.monthlyLimit) : "" }],
    done: t("openclaw:quota.saved"),
  };
  return {
    ns: "openclaw",
    title: "openclawAdmin:enterprise.quota.title",
    lists: agent([{ label: "openclawAdmin:enterprise.quota.title", path: "/platform/openclaw/quota/members", actions: [setQuota] }]),
  };
}

function aiInstallPolicy(t: T): SectionPage {
  const clear: ListAction = {
    label: "clear",
    path: "/marketplace/enterprise-policies/clear",
    confirm: { title: t("openclaw:installPolicy.clearTitle"), message: t("openclaw:installPolicy.clearMessage"), confirmLabel: t("common:removal.ok") },
    done: t("openclaw:installPolicy.cleared"),
  };
  return {
    ns: "openclaw",
    title: "openclawAdmin:enterprise.installPolicy.title",
    lists: [{ label: "openclawAdmin:enterprise.installPolicy.title", path: "/marketplace/enterprise-policies", listActions: [clear] }],
  };
}

/**
 * The pages of the sections other than members and roles (shown by MembersSections). Each
 * speaks through the translation file that covers its screens: the enterprise overview, shop
 * access, SSO, notifications, cloud credentials and accounts and the audit log through
 * "adminui"; departments and sub-admins through "enterprise"; the permission explorer and
 * requests through "members"; integrations through "settings"; the agent sections through
 * "openclaw", their titles and tabs being the built-in agent administration texts
 * ("openclawAdmin").
 */
export function sectionPage(section: Exclude<Section, "members" | "roles">, org: string): SectionPage {
  const e = `/enterprises/${encodeURIComponent(org)}`;
  const t = i18next.t;
  const one = (ns: string, title: string, path: string): SectionPage => ({ ns, title, lists: [{ label: title, path }] });
  const agentOne = (title: string, path: string): SectionPage => ({ ns: "openclaw", title, lists: agent([{ label: title, path }]) });
  switch (section) {
    case "overview":
      return { ns: "adminui", title: "enterpriseOverview.title", lists: [{ label: "enterpriseOverview.title", path: e, panel: <EnterpriseOverview org={org} /> }] };
    case "departments":
      return departments(t);
    case "sub-admins":
      return {
        ns: "enterprise",
        title: "subAdmins.title",
        lists: [
          { label: "subAdmins.title", path: "/sub-admins", actions: [removal(t, (id) => `/sub-admins/${id}`)] },
          { label: "subAdmins.templates", path: "/sub-admins/templates" },
        ],
      };
    case "shop-binding":
      return shopBinding(t);
    case "permission-explorer":
      return one("members", "permissionExplorer.title", "/role-resource-grants");
    case "requests":
      return requests();
    case "sso":
      return one("adminui", "sso.title", "/sso");
    case "integrations":
      return integrations(t);
    case "notifications":
      return {
        ns: "adminui",
        title: "notificationSettings.title",
        lists: [
          { label: "notificationSettings.tabs.catalog", path: "/notifications/catalog" },
          { label: "notificationSettings.tabs.quietHours", path: "/notifications/quiet-hours" },
          { label: "notificationSettings.tabs.preferences", path: "/notifications/preferences" },
        ],
      };
    case "cloud-credentials":
      return one("adminui", "cloudCredentials.title", "/cloud-credentials");
    case "cloud-accounts":
      return one("adminui", "cloudAccounts.title", "/cloud-accounts");
    case "ai-overview":
      return agentOne("openclawAdmin:enterprise.overview.title", "/market/openclaw/agents");
    case "ai-permissions":
      return aiPermissions(t);
    case "ai-quota":
      return aiQuota(t);
    case "ai-install-policy":
      return aiInstallPolicy(t);
    case "ai-audit":
      return agentOne("openclawAdmin:enterprise.audit.title", "/platform/openclaw/audit/skill-invoke");
    case "audit-log":
      return {
        ns: "adminui",
        title: "auditLog.title",
        lists: [{ label: "auditLog.title", path: "/audit-logs/unified", listActions: [{ label: "export", path: "/audit-logs/export", download: "audit-logs.csv" }] }],
      };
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
          {section === "members" || section === "roles" ? <MembersSectionPage section={section} org={org} /> : <SectionListPage section={section} org={org} />}
        </SellerLists>
      </Grid.Col>
    </Grid>
  );
}

function SectionListPage({ section, org }: { section: Exclude<Section, "members" | "roles">; org: string }) {
  const page = sectionPage(section, org);
  return <ListPage key={section} ns={page.ns} title={page.title} lists={page.lists} />;
}
