import { EmptyPage } from "./EmptyPage";

export default function DashboardPage() {
  return <EmptyPage title={{ zh: "仪表盘", en: "Dashboard" }} />;
}
