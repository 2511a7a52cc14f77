import { EmptyPage } from "../EmptyPage";

export default function ShareCenterPage() {
  return <EmptyPage title={{ zh: "共享账号", en: "Shared" }} />;
}
