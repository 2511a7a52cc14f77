import { ListPage } from "../views/ResourceView";

export default function AuditPage() {
  return (
    <ListPage
      ns="compliance"
      title="audit.title"
      lists={[
        { label: "audit.tabs.logs", path: "/audit-logs", listActions: [{ label: "export", path: "/audit-logs/export", download: "audit-logs.csv" }] },
      ]}
    />
  );
}
