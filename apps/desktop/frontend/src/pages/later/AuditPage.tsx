import { ListPage } from "../views/ResourceView";

export default function AuditPage() {
  return (
    <ListPage
      ns="compliance"
      title="audit.title"
      lists={[
        { label: "audit.tabs.logs", path: "/audit-logs" },
      ]}
    />
  );
}
