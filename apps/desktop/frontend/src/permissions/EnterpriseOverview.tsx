// The enterprise overview: members without a role, shops nobody manages and the approvals
// that wait, then the enterprise's own record.
import { Card, Group, Loader, SimpleGrid, Stack, Text } from "@mantine/core";
import { useQuery } from "@tanstack/react-query";
import { useTranslation } from "react-i18next";
import { Link } from "react-router-dom";
import { useSellerApi } from "../views/clients";
import { FailureNotice } from "../components/FailureNotice";
import { ResourceList } from "../views/ResourceView";
import { rowsOf } from "../views/rows";
import { membersWithoutRole, rowName, unmanagedShops } from "./overview";

function useRows(path: string) {
  const api = useSellerApi();
  return useQuery({ queryKey: ["resource", path], queryFn: () => api.get<unknown>(path), select: (reply) => rowsOf(reply) ?? [] });
}

export function EnterpriseOverview({ org }: { org: string }) {
  const { t } = useTranslation("adminui");
  const e = `/enterprises/${encodeURIComponent(org)}`;
  const members = useRows(`${e}/users?includePending=true`);
  const shops = useRows("/seller/shops?limit=1000&offset=0");
  const memberships = useRows("/enterprise-admin/shop-membership?limit=2000");
  const requests = useRows("/enterprise-admin/permission-requests?state=pending");
  const shares = useRows("/account-shares/pending-approval");

  const card = (testId: string, title: string, to: string, queries: { isPending: boolean; error: unknown }[], names: string[] | null, count: number | null) => (
    <Card withBorder data-testid={testId}>
      <Stack gap={4}>
        <Group justify="space-between">
          <Text fw={600} component={Link} to={to}>
            {title}
          </Text>
          {count !== null && (
            <Text fw={700} data-testid={`${testId}-count`}>
              {count}
            </Text>
          )}
        </Group>
        {queries.some((q) => q.isPending) && <Loader size="xs" />}
        {queries.map((q, i) => (q.error ? <FailureNotice key={i} compact error={q.error} what={title} /> : null))}
        {names !== null &&
          (names.length === 0 ? (
            <Text size="sm" c="dimmed">
              {t("enterpriseOverview.none")}
            </Text>
          ) : (
            names.slice(0, 10).map((n, i) => (
              <Text key={`${n}-${i}`} size="sm" data-testid={`${testId}-item`} data-cloud="1">
                {n}
              </Text>
            ))
          ))}
      </Stack>
    </Card>
  );

  const withoutRole = members.data ? membersWithoutRole(members.data).map(rowName) : null;
  const unmanaged = shops.data && memberships.data ? unmanagedShops(shops.data, memberships.data).map(rowName) : null;
  const pending = requests.data && shares.data ? requests.data.length + shares.data.length : null;

  return (
    <Stack>
      <SimpleGrid cols={{ base: 1, md: 3 }}>
        {card("overview-without-role", t("enterpriseOverview.membersWithoutRole"), "/enterprise-admin/members", [members], withoutRole, withoutRole?.length ?? null)}
        {card("overview-unmanaged", t("enterpriseOverview.unmanagedShops"), "/enterprise-admin/shop-binding", [shops, memberships], unmanaged, unmanaged?.length ?? null)}
        {card("overview-pending", t("enterpriseOverview.pendingApprovals"), "/enterprise-admin/requests", [requests, shares], null, pending)}
      </SimpleGrid>
      <ResourceList path={e} ns="adminui" fields={["name", "complianceMode", "plan", "memberCount", "createdAt"]} what={t("enterpriseOverview.loadWhat")} />
    </Stack>
  );
}
