import { forAccount, useAccountFilter } from "../../views/accountFilter";
import { ListPage } from "../../views/ResourceView";

export default function AuditPage() {
  const { accountId, note } = useAccountFilter();
  return (
    <ListPage
      key={accountId ?? ""}
      ns="compliance"
      title="audit.title"
      lists={[
        {
          label: "audit.tabs.logs",
          path: forAccount("/audit-logs", accountId),
          listActions: [{ label: "export", path: forAccount("/audit-logs/export", accountId), download: "audit-logs.csv" }],
        },
      ]}
    >
      {note}
    </ListPage>
  );
}
