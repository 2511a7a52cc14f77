// Background cloud-machine tasks of the organisation, reloaded every 15 s and on every
// (re)connect of the real-time channel.
import { ActionIcon, Badge, Button, Group, Loader, Modal, Popover, Stack, Text } from "@mantine/core";
import { IconServerCog } from "@tabler/icons-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useSearchParams } from "react-router-dom";
import { api } from "../api/client";
import { failureLine, peerFailureText } from "../wire/failure";
import { toast } from "../api/toast";
import { FailureNotice } from "../components/FailureNotice";
import { connect, onConnected } from "../api/realtime";
import { loadAllTasks, mergeTask, onAnnouncedTask, TASK_SCOPES, TASKS_UNAVAILABLE, taskStateWords, type CloudTask } from "../api/tasks";
import { holdsAny, useAuth } from "../auth/useAuth";
import { organisationId } from "../auth/tokens";

/** The organisation's tasks: loaded now, every 15 s, on each (re)connect, and as the cloud announces them. */
function useTaskList(allowed: boolean, orgId: string | null | undefined) {
  const [tasks, setTasks] = useState<CloudTask[]>([]);
  // The load's failure as it came (its message, or the fixed text when it had none): the
  // person reads its kind's words; the message itself is behind the details toggle.
  const [error, setError] = useState<Error | null>(null);
  const loading = useRef(false);

  const load = useCallback(async () => {
    if (loading.current) return;
    loading.current = true;
    const org = organisationId();
    try {
      const list = await loadAllTasks((path) => api.get(path));
      if (org === organisationId()) {
        setTasks(list);
        setError(null);
      }
    } catch (reason) {
      if (org === organisationId()) setError(reason instanceof Error && reason.message ? reason : new Error(TASKS_UNAVAILABLE));
    } finally {
      loading.current = false;
    }
  }, []);

  useEffect(() => {
    if (!allowed) return;
    setTasks([]);
    void load();
    const timer = setInterval(load, 15_000);
    const offConnect = onConnected(() => void load());
    const offAnnounced = onAnnouncedTask((task) => task?.id && setTasks((list) => mergeTask(list, task)));
    let offProgress = () => {};
    void connect().then((socket) => {
      if (!socket) return;
      const onProgress = (update: CloudTask) => update?.id && setTasks((list) => mergeTask(list, update));
      socket.on("vm:create-progress", onProgress);
      offProgress = () => socket.off("vm:create-progress", onProgress);
    });
    return () => {
      clearInterval(timer);
      offConnect();
      offAnnounced();
      offProgress();
    };
  }, [allowed, orgId, load]);
  return { tasks, error, load };
}

/** The task a link names (?operationId=), read from the cloud. */
function useTaskDetail(operationId: string | null, allowed: boolean): CloudTask | null {
  const [detail, setDetail] = useState<CloudTask | null>(null);
  useEffect(() => {
    if (!operationId || !allowed) {
      setDetail(null);
      return;
    }
    api.get<CloudTask>(`/cloud-vm-create/operations/${encodeURIComponent(operationId)}`).then(
      (task) => {
        const failure = task?.error || task?.errorDetail?.message;
        if (failure) console.warn(`[failure] background task ${task.id}:`, failure);
        setDetail(task);
      },
      () => setDetail(null),
    );
  }, [operationId, allowed]);
  return detail;
}

export function BackgroundTasks() {
  const auth = useAuth();
  const allowed = auth.signedIn && !!auth.orgId && holdsAny(auth, TASK_SCOPES);
  const { t } = useTranslation("errors");
  const { tasks, error, load } = useTaskList(allowed, auth.orgId);
  const [params, setParams] = useSearchParams();
  const operationId = params.get("operationId");
  const detail = useTaskDetail(operationId, allowed);

  if (!allowed) return null;
  const closeDetail = () => {
    const next = new URLSearchParams(params);
    next.delete("operationId");
    setParams(next, { replace: true });
  };
  return (
    <>
      <Popover position="bottom-end" width={320}>
        <Popover.Target>
          <ActionIcon variant="subtle" aria-label={t("cloud:tasks.title")} data-testid="tasks">
            <IconServerCog size={20} />
          </ActionIcon>
        </Popover.Target>
        <Popover.Dropdown>
          <TaskList tasks={tasks} error={error} load={load} />
        </Popover.Dropdown>
      </Popover>
      <Modal opened={!!operationId} onClose={closeDetail} title={t("cloud:tasks.title")}>
        {detail ? <TaskDetail detail={detail} /> : <Loader size="sm" />}
      </Modal>
    </>
  );
}

function TaskList({ tasks, error, load }: { tasks: CloudTask[]; error: Error | null; load: () => Promise<void> }) {
  const { t } = useTranslation("errors");
  return (
    <Stack gap="xs" data-testid="task-view">
      {error && <FailureNotice error={error} what={t("failure.tasks.load")} onRetry={() => void load()} testId="task-error" compact />}
      {tasks.length === 0 && !error && <Text c="dimmed">{t("cloud:tasks.empty")}</Text>}
      {tasks.map((task) => (
        <Group key={task.id} justify="space-between">
          <Text size="sm" data-cloud="1">
            {task.name ?? task.id}
          </Text>
          <TaskState state={task.state} />
          {task.allowedActions?.includes("retry") && (
            <Button
              size="compact-xs"
              onClick={() =>
                void api.post(`/cloud-vm-create/operations/${encodeURIComponent(task.id)}/retry`).then(load, (e: unknown) => toast(failureLine(e, t, t("failure.tasks.retry")), "error"))
              }
              data-testid="task-retry"
            >
              {t("failure.retry")}
            </Button>
          )}
        </Group>
      ))}
    </Stack>
  );
}

function TaskDetail({ detail }: { detail: CloudTask }) {
  const { t } = useTranslation("errors");
  return (
    <Stack gap="xs">
      <Text data-cloud="1">{detail.name ?? detail.id}</Text>
      {detail.state && (
        <Group gap="xs" data-testid="task-detail-state">
          <Text size="sm" c="dimmed">
            {t("cloud:tasks.state")}
          </Text>
          <TaskState state={detail.state} />
        </Group>
      )}
      {(detail.error || detail.errorDetail?.message) && (
        <Text c="red" data-testid="task-detail-error">
          {peerFailureText(detail.error || detail.errorDetail?.message, t, t("failure.tasks.failed"), true)}
        </Text>
      )}
    </Stack>
  );
}

/** A task's state as a chip in the person's words; the cloud's own word stays in data-state. */
function TaskState({ state }: { state: unknown }) {
  const { t, i18n } = useTranslation(["cloud", "common"]);
  const words = taskStateWords(state, (key) => i18n.exists(key));
  if (!words) return null;
  return (
    <Badge variant="light" size="sm" color={words.colour} data-testid="task-state" data-state={String(state)} data-known={words.known}>
      {t(words.key)}
    </Badge>
  );
}
