import { EmptyPage } from "../EmptyPage";

export default function CompliancePage() {
  return <EmptyPage title={{ zh: "合规审计中心", en: "Compliance Center" }} />;
}
