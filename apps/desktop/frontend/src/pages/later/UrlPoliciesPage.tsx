import { EmptyPage } from "../EmptyPage";

export default function UrlPoliciesPage() {
  return <EmptyPage title={{ zh: "URL 访问控制", en: "URL Access Control" }} />;
}
