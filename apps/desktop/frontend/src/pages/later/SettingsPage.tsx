import type { Label } from "../../app/nav";
import { EmptyPage } from "../EmptyPage";

export default function SettingsPage({ title }: { title?: Label }) {
  return <EmptyPage title={title ?? { zh: "企业设置", en: "Enterprise Settings" }} />;
}
