import { EmptyPage } from "../EmptyPage";

export default function HealthPage() {
  return <EmptyPage title={{ zh: "健康看板", en: "Health Dashboard" }} />;
}
