import { ActionIcon, Button, Drawer, Group, Indicator, Stack, Tabs, Text } from "@mantine/core";
import { IconBell } from "@tabler/icons-react";
import type { TFunction } from "i18next";
import { useEffect, useMemo, useState, type Dispatch, type SetStateAction } from "react";
import { useTranslation } from "react-i18next";
import { feed, isAlert, openStream, type AppNotification } from "../api/notifications";
import { NotificationActions, NotificationBadges, NotificationData } from "./notificationWords";
import { FailureNotice } from "../components/FailureNotice";
import { useReloadOnRecovery } from "../api/useRecovery";
import { confirmAction } from "../app/confirm";

/** How many notifications the centre asks for. */
const CENTRE_LIMIT = 100;

export function relativeTime(createdAt: string, t: TFunction, now = Date.now()): string {
  const at = Date.parse(createdAt);
  if (!Number.isFinite(at)) return "";
  const minutes = Math.floor((now - at) / 60_000);
  if (minutes < 1) return t("notifications:bell.ago.now");
  if (minutes < 60) return t("notifications:bell.ago.minutes", { count: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return t("notifications:bell.ago.hours", { count: hours });
  return t("notifications:bell.ago.days", { count: Math.floor(hours / 24) });
}

/**
 * The centre's list and unread count, read at the start and again each time the stream opens
 * anew after a cut (what the cloud pushed in between is in the list, not in the stream), with
 * what the stream delivers laid over them. `loads` counts the reads asked for from outside.
 */
function useNotificationFeed(
  loads: number,
  setItems: Dispatch<SetStateAction<AppNotification[]>>,
  setUnread: (count: number) => void,
  setListFailed: (failed: boolean) => void,
): void {
  useEffect(() => {
    let live = true;
    // The stream may deliver while a list is on its way: what it delivered since the list
    // was asked for stays on top of the (older) list, and its unread count wins over the
    // list's and the count's.
    const streamed = new Map<string, AppNotification>();
    let unreadPushes = 0;
    const read = () => {
      streamed.clear();
      const at = unreadPushes;
      // The count's own endpoint wins over the list's figure; the list's stands in when the
      // count cannot be read.
      let counted = false;
      feed.list({ limit: CENTRE_LIMIT }).then(
        (list) => {
          if (!live) return;
          const listed = (list?.data ?? []).filter((n) => !streamed.has(n.id));
          setItems([...streamed.values()].reverse().concat(listed));
          if (unreadPushes === at && !counted) setUnread(list?.unread ?? 0);
          setListFailed(false);
        },
        () => live && setListFailed(true),
      );
      feed.unreadCount().then(
        (count) => {
          if (!live || unreadPushes !== at) return;
          counted = true;
          setUnread(count);
        },
        () => undefined,
      );
    };
    read();
    const close = openStream((message) => {
      if (!live) return;
      if (message.kind === "notification") {
        streamed.delete(message.payload.id);
        streamed.set(message.payload.id, message.payload);
        setItems((list) => [message.payload, ...list.filter((n) => n.id !== message.payload.id)]);
      } else {
        unreadPushes += 1;
        setUnread(message.payload.count ?? 0);
      }
    }, read);
    return () => {
      live = false;
      close();
    };
  }, [loads, setItems, setUnread, setListFailed]);
}

/** What a failed action of the drawer names in its failure's words ("bell.failed.<action>"). */
const FAILED_WHAT = ["markAll", "clearRead", "clearAll"];

type Items = Dispatch<SetStateAction<AppNotification[]>>;

/**
 * The feed's own calls: the list follows the cloud's answer; a refusal is told and the
 * list stays as it was.
 */
function useFeedActions(setItems: Items, setUnread: Dispatch<SetStateAction<number>>) {
  const [busy, setBusy] = useState<string | null>(null);
  const [failed, setFailed] = useState<{ what: string; error: unknown } | null>(null);
  const act = async (what: string, call: () => Promise<unknown>, after: () => void) => {
    setBusy(what);
    setFailed(null);
    try {
      await call();
      after();
    } catch (error) {
      setFailed({ what, error });
    } finally {
      setBusy(null);
    }
  };
  const markAll = () =>
    act("markAll", () => feed.markAllRead(), () => {
      setItems((list) => list.map((x) => ({ ...x, isRead: true })));
      setUnread(0);
    });
  const removeOne = (n: AppNotification) =>
    act(`remove-${n.id}`, () => feed.remove(n.id), () => {
      setItems((list) => list.filter((x) => x.id !== n.id));
      if (!n.isRead) setUnread((u) => Math.max(0, u - 1));
    });
  const clear = (onlyRead: boolean) =>
    act(onlyRead ? "clearRead" : "clearAll", () => feed.clear(onlyRead), () => {
      setItems((list) => (onlyRead ? list.filter((x) => !x.isRead) : []));
      if (!onlyRead) setUnread(0);
    });
  const openOne = (n: AppNotification) => {
    if (!n.isRead) {
      void feed.markRead(n.id).catch(() => undefined);
      setItems((list) => list.map((x) => (x.id === n.id ? { ...x, isRead: true } : x)));
      setUnread((u) => Math.max(0, u - 1));
    }
  };
  return { busy, failed, markAll, removeOne, clear, openOne };
}

type FeedActions = ReturnType<typeof useFeedActions>;

export function NotificationBell() {
  const { t } = useTranslation("notifications");
  const [items, setItems] = useState<AppNotification[]>([]);
  const [unread, setUnread] = useState(0);
  const [open, setOpen] = useState(false);
  const [tab, setTab] = useState<string | null>("all");

  const [loads, setLoads] = useState(0);
  const [listFailed, setListFailed] = useState(false);
  // A list that could not be read while the cloud was away is read (and the stream
  // opened) again once it is back.
  useReloadOnRecovery(listFailed, () => setLoads((n) => n + 1));

  useNotificationFeed(loads, setItems, setUnread, setListFailed);

  const shown = useMemo(
    () => items.filter((n) => (tab === "unread" ? !n.isRead : tab === "alerts" ? isAlert(n) : true)),
    [items, tab],
  );
  const actions = useFeedActions(setItems, setUnread);
  const { failed } = actions;

  return (
    <>
      <Indicator disabled={unread === 0} label={unread} size={16} color="red" data-testid="bell-unread" data-count={unread}>
        <ActionIcon variant="subtle" aria-label={t("bell.label")} data-testid="bell" onClick={() => setOpen(true)}>
          <IconBell size={20} />
        </ActionIcon>
      </Indicator>
      <Drawer opened={open} onClose={() => setOpen(false)} title={t("bell.title")} position="right" size="md">
        <Tabs value={tab} onChange={setTab}>
          <Tabs.List>
            <Tabs.Tab value="all">{t("bell.tabs.all")}</Tabs.Tab>
            <Tabs.Tab value="unread">{t("bell.tabs.unread")}</Tabs.Tab>
            <Tabs.Tab value="alerts">{t("bell.tabs.alerts")}</Tabs.Tab>
          </Tabs.List>
        </Tabs>
        <DrawerButtons items={items} unread={unread} actions={actions} />
        {failed && (
          <FailureNotice compact error={failed.error} what={t(FAILED_WHAT.includes(failed.what) ? `bell.failed.${failed.what}` : "bell.failed.remove")} testId="notifications-error" />
        )}
        <Stack gap="sm" mt="sm" data-testid="notification-list">
          {shown.length === 0 && <Text c="dimmed">{t("bell.empty")}</Text>}
          {shown.map((n) => (
            <NotificationItem key={n.id} n={n} actions={actions} leave={() => setOpen(false)} />
          ))}
        </Stack>
      </Drawer>
    </>
  );
}

/** Mark all read, clear the read ones, clear all (after asking). */
function DrawerButtons({ items, unread, actions }: { items: AppNotification[]; unread: number; actions: FeedActions }) {
  const { t } = useTranslation("notifications");
  const { busy, markAll, clear } = actions;
  return (
    <Group gap="xs" mt="sm">
      <Button size="xs" variant="light" loading={busy === "markAll"} disabled={unread === 0 && !items.some((n) => !n.isRead)} onClick={() => void markAll()} data-testid="notifications-mark-all">
        {t("bell.markAll")}
      </Button>
      <Button size="xs" variant="default" loading={busy === "clearRead"} disabled={!items.some((n) => n.isRead)} onClick={() => void clear(true)} data-testid="notifications-clear-read">
        {t("bell.clearRead")}
      </Button>
      <Button
        size="xs"
        variant="subtle"
        color="red"
        loading={busy === "clearAll"}
        disabled={items.length === 0}
        onClick={() => {
          void confirmAction(t("bell.clearConfirm")).then((yes) => {
            if (yes) void clear(false);
          });
        }}
        data-testid="notifications-clear"
      >
        {t("bell.clearAll")}
      </Button>
    </Group>
  );
}

function NotificationItem({ n, actions, leave }: { n: AppNotification; actions: FeedActions; leave: () => void }) {
  const { t } = useTranslation("notifications");
  return (
    <Stack gap={4} className="notification" data-testid="notification" onClick={() => actions.openOne(n)}>
      <Group justify="space-between" wrap="nowrap">
        <Text fw={n.isRead ? 400 : 700} data-cloud="1">
          {n.title}
        </Text>
        <NotificationBadges n={n} />
      </Group>
      <Text size="sm" data-cloud="1">
        {n.body}
      </Text>
      <Text size="xs" c="dimmed">
        {relativeTime(n.createdAt, t)}
      </Text>
      <NotificationData data={n.data} />
      <NotificationActions n={n} leave={leave}>
        <Button
          size="xs"
          variant="subtle"
          color="gray"
          loading={actions.busy === `remove-${n.id}`}
          data-testid="notification-delete"
          onClick={(event) => {
            event.stopPropagation();
            void actions.removeOne(n);
          }}
        >
          {t("bell.delete")}
        </Button>
      </NotificationActions>
    </Stack>
  );
}
