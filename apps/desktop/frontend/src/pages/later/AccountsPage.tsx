import { EmptyPage } from "../EmptyPage";

export default function AccountsPage() {
  return <EmptyPage title={{ zh: "全部账号", en: "All Accounts" }} />;
}
