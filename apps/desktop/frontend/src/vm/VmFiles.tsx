// The files tab of a machine: a remote directory over SFTP, with crumbs, refresh,
// download, upload, delete and new folder. Names and server texts are shown as text.
import { ActionIcon, Alert, Anchor, Button, Group, Loader, Modal, Stack, Table, Text, TextInput } from "@mantine/core";
import { IconDownload, IconFolder, IconFile, IconFolderPlus, IconRefresh, IconTrash, IconUpload } from "@tabler/icons-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "../api/toast";
import { failureText } from "../wire/failure";
import { i18next } from "../i18n";
import { errorText } from "../native/errorText";
import { useTerminalAdapter } from "./adapter";
import { fetchConnection } from "./cloudCalls";
import { crumbs, folderName, joinPath, remoteFailure, rowsFor, sizeText, tooLargeToUpload, type Connection, type Entry } from "./rules";

// The file commands' own texts (the step, the file server's status and its message) are
// meant for the person managing the machine: they reach the page as they stand, after the
// page's own words when the login was refused the request.
const sftpText = (error: unknown) => {
  const failure = remoteFailure(error);
  if (failure.kind === "denied") return i18next.t("cloud:vmDetail.sftpDenied", { detail: failure.text });
  return errorText(error) || failureText(error, i18next.t);
};

type Listing = { state: "busy" } | { state: "shown"; entries: Entry[] } | { state: "error"; text: string };

// Each saving has an id of its own, for its progress events.
let savings = 0;

/** How much of a file has come, in whole percent of its size (the server's, else the listing's). */
export function savedPercent(received: number, size: number | null, listed: number): number {
  const total = size ?? listed;
  return total > 0 ? Math.min(100, Math.floor((received * 100) / total)) : 0;
}

export function VmFiles({ vmId }: { vmId: string }) {
  const { t } = useTranslation("cloud");
  const adapter = useTerminalAdapter();
  const connection = useRef<Promise<Connection | null> | null>(null);
  const live = useRef(true);
  const [dir, setDir] = useState("/");
  const [listing, setListing] = useState<Listing>({ state: "busy" });
  const [deleting, setDeleting] = useState<Entry | null>(null);
  const [creating, setCreating] = useState(false);
  const [newName, setNewName] = useState("");
  // Files being saved, by name: how much has come, in percent.
  const [saving, setSaving] = useState<Record<string, number>>({});
  const upload = useRef<HTMLInputElement>(null);
  // One listing at a time: only the newest request's answer is shown.
  const generation = useRef(0);

  // The connection is asked for once, on first use, and kept while the tab lives.
  const connect = useCallback(async (): Promise<Connection | null> => {
    connection.current ??= fetchConnection(vmId);
    const c = await connection.current;
    if (!c) connection.current = null;
    return c;
  }, [vmId]);

  const list = useCallback(
    async (path: string) => {
      const mine = ++generation.current;
      setListing({ state: "busy" });
      const c = await connect();
      if (!live.current || mine !== generation.current) return;
      if (!c) return setListing({ state: "error", text: t("vmDetail.connFailed") });
      try {
        const entries = await adapter.sftp.list(c, path);
        if (!live.current || mine !== generation.current) return;
        setDir(path);
        setListing({ state: "shown", entries });
      } catch (error) {
        if (!live.current || mine !== generation.current) return;
        setListing({ state: "error", text: sftpText(error) });
      }
    },
    [adapter, connect, t],
  );

  // The browser opens where the login starts: its home directory, not a fixed one.
  const listHome = useCallback(async () => {
    const mine = ++generation.current;
    setListing({ state: "busy" });
    const c = await connect();
    if (!live.current || mine !== generation.current) return;
    if (!c) return setListing({ state: "error", text: t("vmDetail.connFailed") });
    let home: string;
    try {
      home = await adapter.sftp.home(c);
    } catch (error) {
      if (!live.current || mine !== generation.current) return;
      return setListing({ state: "error", text: sftpText(error) });
    }
    if (live.current && mine === generation.current) await list(home);
  }, [adapter, connect, list, t]);

  useEffect(() => {
    live.current = true;
    void listHome();
    return () => {
      live.current = false;
    };
  }, [listHome]);

  const withConnection = async (action: (c: Connection) => Promise<void>) => {
    const c = await connect();
    if (!c) return;
    try {
      await action(c);
    } catch (error) {
      toast(sftpText(error), "error");
    }
  };

  // The file goes into this machine's download folder; the row shows how much has come,
  // and a toast says where it was saved.
  const download = (entry: Entry) => {
    const name = entry.name;
    const transferId = `vmsave-${Date.now()}-${savings++}`;
    setSaving((now) => ({ ...now, [name]: 0 }));
    const stop = adapter.onSaveProgress(transferId, (received, size) =>
      setSaving((now) => (name in now ? { ...now, [name]: savedPercent(received, size, entry.size) } : now)),
    );
    return withConnection(async (c) => {
      const saved = await adapter.sftp.save(c, joinPath(dir, name), transferId);
      toast(t("vmDetail.downloaded", { name, path: saved.path }), "success", undefined, 10_000);
    }).finally(() => {
      stop();
      setSaving(({ [name]: _done, ...rest }) => rest);
    });
  };

  const chosen = async (file: File | undefined) => {
    if (upload.current) upload.current.value = "";
    if (!file) return;
    if (tooLargeToUpload(file.size)) {
      toast(t("vmDetail.uploadTooLarge"), "error");
      return;
    }
    const target = dir;
    await withConnection(async (c) => {
      const bytes = new Uint8Array(await file.arrayBuffer());
      await adapter.sftp.upload(c, joinPath(target, file.name), bytes);
      toast(t("vmDetail.uploaded", { name: file.name }), "success");
      if (live.current) await list(target);
    });
  };

  const remove = async (entry: Entry) => {
    setDeleting(null);
    const target = dir;
    await withConnection(async (c) => {
      await adapter.sftp.remove(c, joinPath(target, entry.name), entry.is_dir);
      if (live.current) await list(target);
    });
  };

  const mkdir = async () => {
    const name = folderName(newName);
    if (name === null) return;
    const target = dir;
    await withConnection(async (c) => {
      await adapter.sftp.mkdir(c, joinPath(target, name));
      setCreating(false);
      setNewName("");
      if (live.current) await list(target);
    });
  };

  return (
    <Stack gap="sm" data-testid="vm-files" data-dir={dir}>
      <Group justify="space-between" wrap="nowrap">
        <Group gap={4} data-testid="vm-crumbs">
          {crumbs(dir).map((crumb, i) => (
            <Group key={crumb.path} gap={4} wrap="nowrap">
              {i > 1 && <Text c="dimmed">/</Text>}
              <Anchor component="button" type="button" onClick={() => void list(crumb.path)} data-testid="vm-crumb" data-path={crumb.path}>
                {crumb.label}
              </Anchor>
            </Group>
          ))}
        </Group>
        <Group gap="xs" wrap="nowrap">
          <ActionIcon variant="light" onClick={() => void list(dir)} aria-label="refresh" data-testid="vm-refresh">
            <IconRefresh size={16} />
          </ActionIcon>
          <ActionIcon variant="light" onClick={() => setCreating(true)} aria-label="new folder" data-testid="vm-mkdir">
            <IconFolderPlus size={16} />
          </ActionIcon>
          <ActionIcon variant="light" onClick={() => upload.current?.click()} aria-label="upload" data-testid="vm-upload">
            <IconUpload size={16} />
          </ActionIcon>
          <input ref={upload} type="file" hidden data-testid="vm-upload-input" onChange={(e) => void chosen(e.currentTarget.files?.[0])} />
        </Group>
      </Group>
      {listing.state === "busy" && <Loader size="sm" data-testid="vm-files-busy" />}
      {listing.state === "error" && (
        <Alert color="red" data-testid="vm-files-error">
          <Text size="sm" style={{ whiteSpace: "pre-wrap" }}>
            {listing.text}
          </Text>
        </Alert>
      )}
      {listing.state === "shown" && (
        <Table highlightOnHover data-testid="vm-file-table">
          <Table.Tbody>
            {rowsFor(dir, listing.entries).map((entry, i) => (
              <Table.Tr
                key={`${i}:${entry.name}`}
                data-testid="vm-file-row"
                data-name={entry.name}
                data-dir={entry.is_dir ? "1" : "0"}
                // Directories (and "..") open wherever their row is clicked; files do not.
                onClick={entry.is_dir ? () => void list(joinPath(dir, entry.name)) : undefined}
                style={entry.is_dir ? { cursor: "pointer" } : undefined}
              >
                <Table.Td>
                  {entry.is_dir ? (
                    <Anchor component="button" type="button" data-testid="vm-open-dir">
                      <Group gap={6} wrap="nowrap">
                        <IconFolder size={16} />
                        <span data-testid="vm-file-name">{entry.name}</span>
                      </Group>
                    </Anchor>
                  ) : (
                    <Group gap={6} wrap="nowrap">
                      <IconFile size={16} />
                      <span data-testid="vm-file-name">{entry.name}</span>
                    </Group>
                  )}
                </Table.Td>
                <Table.Td data-testid="vm-file-size">{sizeText(entry)}</Table.Td>
                <Table.Td>
                  <Group gap={4} justify="flex-end" wrap="nowrap">
                    {!entry.is_dir && entry.name in saving && (
                      <Text size="xs" c="dimmed" data-testid="vm-download-progress">
                        {t("vmDetail.downloading", { percent: saving[entry.name] })}
                      </Text>
                    )}
                    {!entry.is_dir && !(entry.name in saving) && (
                      <ActionIcon
                        variant="subtle"
                        onClick={(e: React.MouseEvent) => (e.stopPropagation(), void download(entry))}
                        aria-label="download"
                        data-testid="vm-download"
                      >
                        <IconDownload size={16} />
                      </ActionIcon>
                    )}
                    {entry.name !== ".." && (
                      <ActionIcon
                        variant="subtle"
                        color="red"
                        onClick={(e: React.MouseEvent) => (e.stopPropagation(), setDeleting(entry))}
                        aria-label="delete"
                        data-testid="vm-delete"
                      >
                        <IconTrash size={16} />
                      </ActionIcon>
                    )}
                  </Group>
                </Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
      <Modal opened={deleting !== null} onClose={() => setDeleting(null)} title={t("vmDetail.deleteConfirm")} data-testid="vm-delete-dialog">
        <Stack>
          <Text data-testid="vm-delete-name">{deleting?.name}</Text>
          <Group justify="flex-end">
            <Button variant="default" onClick={() => setDeleting(null)}>
              {t("vmDetail.cancel")}
            </Button>
            <Button color="red" onClick={() => deleting && void remove(deleting)} data-testid="vm-delete-confirm">
              {t("vmDetail.delete")}
            </Button>
          </Group>
        </Stack>
      </Modal>
      <Modal opened={creating} onClose={() => setCreating(false)} title={t("vmDetail.newFolder")}>
        <Stack>
          <TextInput
            label={t("vmDetail.newFolderName")}
            value={newName}
            onChange={(e) => setNewName(e.currentTarget.value)}
            data-testid="vm-mkdir-name"
            data-autofocus
          />
          <Group justify="flex-end">
            <Button onClick={() => void mkdir()} disabled={folderName(newName) === null} data-testid="vm-mkdir-confirm">
              {t("vmDetail.create")}
            </Button>
          </Group>
        </Stack>
      </Modal>
    </Stack>
  );
}
