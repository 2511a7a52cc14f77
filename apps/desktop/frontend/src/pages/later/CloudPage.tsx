import { EmptyPage } from "../EmptyPage";

export default function CloudPage() {
  return <EmptyPage title={{ zh: "云主机", en: "Cloud Machines" }} />;
}
