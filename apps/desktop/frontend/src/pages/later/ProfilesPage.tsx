import { EmptyPage } from "../EmptyPage";

export default function ProfilesPage() {
  return <EmptyPage title={{ zh: "浏览器环境", en: "Browser Profiles" }} />;
}
