import { EvidenceExport } from "../compliance/EvidenceExport";
import { ComplianceSwitch } from "../../views/ComplianceSwitch";
import { ListPage } from "../../views/ResourceView";

export default function CompliancePage() {
  return (
    <ListPage
      ns="compliance"
      title="page.title"
      lists={[
        { label: "tabs.grid", path: "/audit-logs/grid" },
        { label: "tabs.vault", path: "/compliance/credentials", actions: [{ label: "checkout", path: (id) => `/compliance/credentials/${id}/checkout` }] },
        { label: "tabs.evidence", path: "evidence", panel: <EvidenceExport /> },
      ]}
    >
      <ComplianceSwitch />
    </ListPage>
  );
}
