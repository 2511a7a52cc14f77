import { ListPage } from "../../views/ResourceView";

export default function FinancePage() {
  return (
    <ListPage
      ns="finance"
      title="page.title"
      lists={[
        {
          label: "tabs.summary",
          path: "/finance/cloud-cost/summary",
          listActions: [{ label: "pdfReport", path: "/finance/cloud-cost/report/pdf", download: "cloud-cost-report.pdf" }],
        },
        { label: "tabs.trend", path: "/finance/cloud-cost/trend?months=6" },
        { label: "tabs.comparison", path: "/finance/cloud-cost/comparison" },
        { label: "tabs.byProfile", path: "/finance/cloud-cost/cost-by-profile" },
      ]}
    />
  );
}
