import { EmptyPage } from "../EmptyPage";

export default function ExtensionDetailPage() {
  return <EmptyPage title={{ zh: "插件详情", en: "Extension" }} />;
}
