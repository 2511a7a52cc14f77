// Toasts shown again and again: one in place of many, and never more than a few at once.
import { cleanNotifications, cleanNotificationsQueue, notificationsStore } from "@mantine/notifications";
import { afterEach, describe, expect, it } from "vitest";
import { TOAST_LIMIT, toast } from "../../src/api/toast";

const shown = () => notificationsStore.getState().notifications.map((n) => String(n.message));
const waiting = () => notificationsStore.getState().queue.map((n) => String(n.message));

afterEach(() => {
  cleanNotifications();
  cleanNotificationsQueue();
});

describe("toasts", () => {
  it("the same words of the same kind again take the shown toast's place", () => {
    notificationsStore.setState({ ...notificationsStore.getState(), limit: TOAST_LIMIT });
    for (let i = 0; i < 5; i++) toast("已打开", "success");
    expect(shown()).toEqual(["已打开"]);
    // The same words as a failure are another toast.
    toast("已打开", "error");
    expect(shown()).toEqual(["已打开", "已打开"]);
  });

  it("a toast shown again while it waits keeps one place in the queue", () => {
    notificationsStore.setState({ ...notificationsStore.getState(), limit: TOAST_LIMIT });
    for (const word of ["a", "b", "c", "d", "d"]) toast(word);
    expect([...shown(), ...waiting()]).toEqual(["a", "b", "c", "d"]);
  });
});
