import { EmptyPage } from "../EmptyPage";

export default function AddAccountPage() {
  return <EmptyPage title={{ zh: "添加账号", en: "Add Account" }} />;
}
