import { EmptyPage } from "../EmptyPage";

export default function ResidentialPage() {
  return <EmptyPage title={{ zh: "住宅代理订阅", en: "Residential Proxies" }} />;
}
