import { EmptyPage } from "../EmptyPage";

export default function FinancePage() {
  return <EmptyPage title={{ zh: "账单", en: "Billing" }} />;
}
