import { EmptyPage } from "../EmptyPage";

export default function AuditPage() {
  return <EmptyPage title={{ zh: "操作日志", en: "Operation Logs" }} />;
}
