import { EmptyPage } from "../EmptyPage";

export default function NotificationsPage() {
  return <EmptyPage title={{ zh: "通知", en: "Notifications" }} />;
}
