import type { AppNotification } from "../../api/notifications";
import { NOTIFICATION_COLUMNS, NotificationActions, NotificationData } from "../../shell/notificationWords";
import { ListPage } from "../../views/ResourceView";

export default function NotificationsPage() {
  return (
    <ListPage
      ns="notifications"
      title="page.title"
      lists={[
        {
          label: "tabs.all",
          path: "/notifications?limit=100",
          columns: NOTIFICATION_COLUMNS,
          fields: [NOTIFICATION_COLUMNS[0]!, { key: "body" }, ...NOTIFICATION_COLUMNS.slice(1)],
          detail: (row, close) => (
            <>
              <NotificationData data={(row as unknown as AppNotification).data} />
              <NotificationActions n={row as unknown as AppNotification} leave={close} />
            </>
          ),
        },
      ]}
    />
  );
}
