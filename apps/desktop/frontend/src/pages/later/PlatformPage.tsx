import type { Label } from "../../app/nav";
import { EmptyPage } from "../EmptyPage";

export default function PlatformPage({ title }: { title?: Label }) {
  return <EmptyPage title={title ?? { zh: "平台管理", en: "Platform" }} />;
}
