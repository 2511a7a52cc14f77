import { EmptyPage } from "../EmptyPage";

export default function AccountDetailPage() {
  return <EmptyPage title={{ zh: "账号详情", en: "Account Detail" }} />;
}
