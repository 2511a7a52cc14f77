import { ListPage } from "../views/ResourceView";

export default function HealthPage() {
  return (
    <ListPage
      ns="health"
      title="page.title"
      lists={[
        { label: "tabs.dashboard", path: "/health/dashboard?kind=seller", listActions: [{ label: "recalculate", path: "/health/recalculate" }] },
        { label: "tabs.anomalies", path: "/health/anomalies?limit=100" },
        { label: "tabs.associations", path: "/health/associations?kind=seller&minRiskScore=50" },
        { label: "tabs.trend", path: "/health/trend?kind=seller&days=14" },
        { label: "tabs.thresholds", path: "/health/thresholds" },
      ]}
    />
  );
}
