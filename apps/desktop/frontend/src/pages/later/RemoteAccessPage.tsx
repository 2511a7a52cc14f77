import { EmptyPage } from "../EmptyPage";

export default function RemoteAccessPage() {
  return <EmptyPage title={{ zh: "远程访问", en: "Remote Access" }} />;
}
