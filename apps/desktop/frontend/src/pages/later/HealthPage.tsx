import { forAccount, useAccountFilter } from "../views/accountFilter";
import { ListPage } from "../views/ResourceView";

export default function HealthPage() {
  const { accountId, note } = useAccountFilter();
  return (
    <ListPage
      key={accountId ?? ""}
      ns="health"
      title="page.title"
      lists={[
        {
          label: "tabs.dashboard",
          path: forAccount("/health/dashboard?kind=seller", accountId),
          listActions: [{ label: "recalculate", path: "/health/recalculate" }],
        },
        { label: "tabs.anomalies", path: forAccount("/health/anomalies?limit=100", accountId) },
        { label: "tabs.associations", path: "/health/associations?kind=seller&minRiskScore=50" },
        { label: "tabs.trend", path: forAccount("/health/trend?kind=seller&days=14", accountId) },
        { label: "tabs.thresholds", path: "/health/thresholds" },
      ]}
    >
      {note}
    </ListPage>
  );
}
