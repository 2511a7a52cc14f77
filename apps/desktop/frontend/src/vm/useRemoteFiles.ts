// The files tab's remote directory: one SFTP connection asked for on first use and kept,
// the listing (only the newest request's answer is shown), and the file actions (download
// with its progress, upload, delete, new folder), each listing the directory again after.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "../api/toast";
import { failureText } from "../wire/failure";
import { i18next } from "../i18n";
import { codedFailure } from "../native/failure";
import { useTerminalAdapter } from "./adapter";
import { fetchConnection } from "./cloudCalls";
import { folderName, joinPath, localName, remoteFailure, type Connection, type Entry } from "./rules";

// The file commands' own texts (the step, the file server's status and its message) are
// meant for the person managing the machine: they reach the page as they stand, after the
// page's own words when the login was refused the request. A failure of a kind the page
// has words for (the machine not reached, the login refused, a file over the limit or
// unreadable here) reads in those words; the native text of an unreached machine goes to
// the log.
export const sftpText = (error: unknown) => {
  const failure = remoteFailure(error);
  switch (failure.kind) {
    case "denied":
      return i18next.t("cloud:vmDetail.sftpDenied", { detail: failure.text });
    case "unreachable":
      console.warn(`[failure] files (unreachable): ${failure.text}`);
      return i18next.t("cloud:vmFiles.unreachable");
    case "auth":
      return i18next.t("cloud:vmFiles.authFailed", { detail: failure.text });
    case "tooLarge":
      return i18next.t("cloud:vmDetail.uploadTooLarge");
    case "localFile":
      return i18next.t("cloud:vmFiles.localFile", { detail: failure.text });
    default:
      return codedFailure(error).message || failureText(error, i18next.t);
  }
};

export type Listing = { state: "busy" } | { state: "shown"; entries: Entry[] } | { state: "error"; text: string };

// Each saving and each upload has an id of its own, for its progress events.
let savings = 0;
let uploads = 0;

/** How much of a file has come, in whole percent of its size (the server's, else the listing's). */
export function savedPercent(received: number, size: number | null, listed: number): number {
  const total = size ?? listed;
  return total > 0 ? Math.min(100, Math.floor((received * 100) / total)) : 0;
}

export function useRemoteDir(vmId: string) {
  const { t } = useTranslation("cloud");
  const adapter = useTerminalAdapter();
  const connection = useRef<Promise<Connection | null> | null>(null);
  const live = useRef(true);
  const [dir, setDir] = useState("/");
  const [listing, setListing] = useState<Listing>({ state: "busy" });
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
  return { adapter, live, dir, listing, list, withConnection };
}

export type RemoteDir = ReturnType<typeof useRemoteDir>;

export function useFileActions({ adapter, live, dir, list, withConnection }: RemoteDir) {
  const { t } = useTranslation("cloud");
  // Files being saved, by name: how much has come, in percent.
  const [saving, setSaving] = useState<Record<string, number>>({});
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
  // Files being uploaded, by name: how much the machine has taken, in percent.
  const [uploading, setUploading] = useState<Record<string, number>>({});
  // The person picks a file in this machine's file dialog; the native side reads it by its
  // path and streams it, so the page holds none of its bytes and stays responsive. The
  // native side refuses a file over the limit before connecting.
  const upload = async () => {
    let chosen: string | null;
    try {
      chosen = await adapter.chooseFile(t("vmFiles.chooseUpload"));
    } catch (error) {
      toast(sftpText(error), "error");
      return;
    }
    if (!chosen) return;
    const local = chosen;
    const name = localName(local);
    const target = dir;
    const transferId = `vmup-${Date.now()}-${uploads++}`;
    setUploading((now) => ({ ...now, [name]: 0 }));
    const stop = adapter.onUploadProgress(transferId, (sent, size) =>
      setUploading((now) => (name in now ? { ...now, [name]: savedPercent(sent, size, 0) } : now)),
    );
    await withConnection(async (c) => {
      await adapter.sftp.uploadFile(c, local, joinPath(target, name), transferId);
      toast(t("vmDetail.uploaded", { name }), "success");
      if (live.current) await list(target);
    }).finally(() => {
      stop();
      setUploading(({ [name]: _done, ...rest }) => rest);
    });
  };
  const remove = async (entry: Entry) => {
    const target = dir;
    await withConnection(async (c) => {
      await adapter.sftp.remove(c, joinPath(target, entry.name), entry.is_dir);
      if (live.current) await list(target);
    });
  };
  /** A new folder of that name; `onMade` closes its dialog before the directory is listed again. */
  const mkdir = async (newName: string, onMade: () => void) => {
    const name = folderName(newName);
    if (name === null) return;
    const target = dir;
    await withConnection(async (c) => {
      await adapter.sftp.mkdir(c, joinPath(target, name));
      onMade();
      if (live.current) await list(target);
    });
  };
  return { saving, uploading, download, upload, remove, mkdir };
}
