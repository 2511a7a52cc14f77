import { EmptyPage } from "../EmptyPage";

export default function IpPoolPage() {
  return <EmptyPage title={{ zh: "IP 池", en: "IP Pool" }} />;
}
