import { describe, expect, it } from "vitest";
import { orderedTerminalSender, type TerminalAdapter } from "../../src/vm/adapter";
import {
  UPLOAD_LIMIT_BYTES,
  connectionFrom,
  crumbs,
  folderName,
  joinPath,
  localName,
  machineFrom,
  remoteFailure,
  rowsFor,
  sessionIds,
  sizeText,
  tooLargeToUpload,
  type Connection,
  type RemoteFailure,
} from "../../src/vm/rules";
import { startTerminalSession, type TerminalState, type TerminalWidget } from "../../src/vm/terminalSession";
import { CodedFailure } from "../../src/native/failure";

describe("remote paths", () => {
  it.each([
    ["/root", "..", "/"],
    ["/a", "..", "/"],
    ["/a/b", "..", "/a"],
    ["/a/b/", "..", "/a"],
    ["/", "..", "/"],
    ["", "..", "/"],
    ["relative", "..", "/"],
    ["/", "x", "/x"],
    ["/root", "notes.txt", "/root/notes.txt"],
    ["/a/b", "c d", "/a/b/c d"],
  ])("%s joined with %s is %s", (current, name, joined) => {
    expect(joinPath(current, name)).toBe(joined);
  });

  it.each([
    ["/home/ops/report.txt", "report.txt"],
    ["/home/ops/up load.bin", "up load.bin"],
    ["/report", "report"],
    ["report", "report"],
  ])("the local file %s is uploaded as %s", (path, name) => {
    expect(localName(path)).toBe(name);
  });

  it("names one crumb per segment, each listing its prefix", () => {
    expect(crumbs("/")).toEqual([{ label: "/", path: "/" }]);
    expect(crumbs("/root/x y/z")).toEqual([
      { label: "/", path: "/" },
      { label: "root", path: "/root" },
      { label: "x y", path: "/root/x y" },
      { label: "z", path: "/root/x y/z" },
    ]);
  });

  it("adds the parent row everywhere but at the top", () => {
    const entries = [{ name: "f", size: 1, is_dir: false, mtime: 0 }];
    expect(rowsFor("/", entries)).toEqual(entries);
    expect(rowsFor("/root", entries)).toEqual([{ name: "..", size: 0, is_dir: true, mtime: 0 }, ...entries]);
  });
});

describe("sizes and limits", () => {
  it.each([
    [0, false, "0 B"],
    [1023, false, "1023 B"],
    [1024, false, "1.0 KB"],
    [1536, false, "1.5 KB"],
    [1024 * 1024 - 1, false, "1024.0 KB"],
    [1024 * 1024, false, "1.0 MB"],
    [1024 ** 3 - 1, false, "1024.0 MB"],
    [1024 ** 3, false, "1.00 GB"],
    [5 * 1024 ** 3 + 1024 ** 3 / 4, false, "5.25 GB"],
    [4096, true, "—"],
  ])("%d bytes (directory %s) show as %s", (size, isDir, shown) => {
    expect(sizeText({ size, is_dir: isDir })).toBe(shown);
  });

  it.each([
    [0, false],
    [UPLOAD_LIMIT_BYTES - 1, false],
    [104_857_600, false],
    [104_857_601, true],
  ])("a file of %d bytes refused: %s", (size, refused) => {
    expect(tooLargeToUpload(size)).toBe(refused);
  });

  it.each([
    ["x", "x"],
    ["  logs  ", "logs"],
    ["", null],
    ["   ", null],
  ])("folder name %j is %j", (typed, name) => {
    expect(folderName(typed)).toBe(name);
  });
});

describe("connections and machines", () => {
  const good = { host: "10.0.0.5", port: 22, user: "root", password: "pw" };
  it.each([
    ["complete", good, { vmId: "vm-1", ...good }],
    ["port as digits", { ...good, port: "2222" }, { vmId: "vm-1", ...good, port: 2222 }],
    ["with a host key", { ...good, hostKeyFingerprint: "SHA256:abc" }, { vmId: "vm-1", ...good, hostKeyFingerprint: "SHA256:abc" }],
    ["empty host key left out", { ...good, hostKeyFingerprint: "" }, { vmId: "vm-1", ...good }],
    ["empty password kept", { ...good, password: "" }, { vmId: "vm-1", ...good, password: "" }],
    ["no host", { ...good, host: "" }, null],
    ["port too large", { ...good, port: 70000 }, null],
    ["port not whole", { ...good, port: 22.5 }, null],
    ["no password", { host: "h", port: 22, user: "u" }, null],
    ["not an object", "ssh://root@h", null],
    ["nothing", null, null],
  ])("%s", (_name, reply, connection) => {
    expect(connectionFrom("vm-1", reply)).toEqual(connection);
  });

  it("reads the machine's address under either name", () => {
    expect(machineFrom({ id: "vm-1", name: "HK", provider: "p", region: "r", status: "running", publicIpAddress: "203.0.113.1" })).toEqual({
      id: "vm-1",
      name: "HK",
      provider: "p",
      region: "r",
      status: "running",
      publicIp: "203.0.113.1",
    });
    expect(machineFrom({ id: 7, publicIp: "198.51.100.2" })).toMatchObject({ id: "7", name: "7", publicIp: "198.51.100.2" });
  });

  it("numbers session ids from 0 with the current time", () => {
    let now = 1000;
    const next = sessionIds(() => now);
    expect(next()).toBe("vmterm-1000-0");
    now = 2000;
    expect(next()).toBe("vmterm-2000-1");
  });
});

// A native side whose opens are answered by the test.
function fakeAdapter() {
  const calls: [string, ...unknown[]][] = [];
  const opens: { resolve: () => void; reject: (e: unknown) => void }[] = [];
  const exits = new Map<string, () => void>();
  const data = new Map<string, (b: Uint8Array) => void>();
  const adapter: TerminalAdapter = {
    openTerminal: (_c, id) =>
      new Promise<void>((resolve, reject) => {
        calls.push(["open", id]);
        opens.push({ resolve, reject });
      }),
    writeTerminal: (id, bytes) => void calls.push(["write", id, Array.from(bytes)]),
    resizeTerminal: (id, rows, cols) => void calls.push(["resize", id, rows, cols]),
    closeTerminal: (id) => void calls.push(["close", id]),
    onTerminalData: (id, cb) => {
      data.set(id, cb);
      return () => void (data.delete(id), calls.push(["off-data", id]));
    },
    onTerminalExit: (id, cb) => {
      exits.set(id, cb);
      return () => void (exits.delete(id), calls.push(["off-exit", id]));
    },
    onSaveProgress: () => () => {},
    onUploadProgress: () => () => {},
    chooseFile: async () => null,
    sftp: {} as TerminalAdapter["sftp"],
  };
  return { adapter, calls, opens, exits, data };
}

function fakeWidget() {
  const widget = {
    written: [] as number[][],
    disposed: false,
    input: (_t: string) => {},
    resized: (_r: number, _c: number) => {},
    write(bytes: Uint8Array) {
      this.written.push(Array.from(bytes));
    },
    onInput(cb: (t: string) => void) {
      this.input = cb;
    },
    onResize(cb: (r: number, c: number) => void) {
      this.resized = cb;
    },
    fit() {},
    size: () => ({ rows: 24, cols: 80 }),
    dispose() {
      this.disposed = true;
    },
  };
  return widget satisfies TerminalWidget;
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const CONNECTION: Connection = { vmId: "vm-1", host: "h", port: 22, user: "u", password: "p" };

function session(options: { connection?: Connection | null; auditId?: string | null } = {}) {
  const native = fakeAdapter();
  const widget = fakeWidget();
  const states: TerminalState[] = [];
  const failures: RemoteFailure[] = [];
  const audits: string[] = [];
  let auditAnswer: (id: string | null) => void = () => {};
  const handle = startTerminalSession({
    adapter: native.adapter,
    connect: async () => (options.connection === undefined ? CONNECTION : options.connection),
    auditStart: () =>
      options.auditId === undefined ? new Promise<string | null>((r) => (auditAnswer = r)) : Promise.resolve(options.auditId),
    auditEnd: async (id) => void audits.push(id),
    sessionId: () => "vmterm-1-0",
    createWidget: () => widget,
    onState: (s) => states.push(s),
    onFailure: (f) => failures.push(f),
  });
  return { ...native, widget, states, failures, audits, handle, answerAudit: (id: string | null) => auditAnswer(id) };
}

describe("native failures", () => {
  it.each([
    ["a refused host key", { kind: "host_key", message: "the key changed" }, { kind: "hostKey", text: "the key changed" }],
    ["a refused login", { kind: "auth", message: "authentication failed for u@h" }, { kind: "auth", text: "authentication failed for u@h" }],
    ["no connection", { kind: "unreachable", message: "could not resolve to any address" }, { kind: "unreachable", text: "could not resolve to any address" }],
    ["a file request the login has no right to", { kind: "denied", message: "read_dir: Permission denied" }, { kind: "denied", text: "read_dir: Permission denied" }],
    ["a file over the upload limit", { kind: "too_large", message: "单文件上限 100MB" }, { kind: "tooLarge", text: "单文件上限 100MB" }],
    ["a local file that cannot be read", { kind: "local_file", message: "无法读取本地文件 /a: 不是普通文件" }, { kind: "localFile", text: "无法读取本地文件 /a: 不是普通文件" }],
    ["the same words without the kind", "read_dir: Permission denied", { kind: "other", text: "read_dir: Permission denied" }],
    ["a plain text, whatever its words", "authentication failed for u@h", { kind: "other", text: "authentication failed for u@h" }],
    ["a kind of no meaning here", { kind: "other", message: "m" }, { kind: "other", text: "m" }],
    ["a kind named like an object's own property", { kind: "toString", message: "m" }, { kind: "other", text: "m" }],
    ["an error", new Error("DESKTOP_ONLY"), { kind: "other", text: "DESKTOP_ONLY" }],
    // Whether the text is the person's is the code's to say, not the words'.
    ["a refusal the native side explains", new CodedFailure("REFUSED", "read_dir: Permission denied"), { kind: "other", text: "read_dir: Permission denied", shown: true }],
    ["a fault in the person's language", new CodedFailure("FAILED", "目录读取失败"), { kind: "other", text: "目录读取失败", shown: true }],
    ["a fault in a library's words", new CodedFailure("FAILED", "channel: session refused"), { kind: "other", text: "channel: session refused" }],
  ])("%s", (_name, reason, failure) => {
    expect(remoteFailure(reason)).toEqual(failure);
  });
});

describe("terminal session", () => {
  it("subscribes before it opens, carries input as UTF-8 and sizes, and ends its audit on disposal", async () => {
    const s = session({ auditId: "audit-1" });
    await flush();
    expect(s.calls).toEqual([["open", "vmterm-1-0"]]);
    expect(s.data.has("vmterm-1-0") && s.exits.has("vmterm-1-0")).toBe(true);
    s.widget.input("é\r");
    s.widget.resized(40, 120);
    s.data.get("vmterm-1-0")!(Uint8Array.from([104, 105]));
    s.opens[0]!.resolve();
    await flush();
    expect(s.states).toEqual(["connecting", "connected"]);
    expect(s.widget.written).toEqual([[104, 105]]);
    // After the open the remote side is told the widget's size, changed or not.
    expect(s.calls.slice(1)).toEqual([
      ["write", "vmterm-1-0", [195, 169, 13]],
      ["resize", "vmterm-1-0", 40, 120],
      ["resize", "vmterm-1-0", 24, 80],
    ]);
    s.handle.dispose();
    expect(s.calls.slice(4)).toEqual([["off-data", "vmterm-1-0"], ["off-exit", "vmterm-1-0"], ["close", "vmterm-1-0"]]);
    expect(s.audits).toEqual(["audit-1"]);
    expect(s.widget.disposed).toBe(true);
  });

  it("closes a terminal disposed while its open was under way once the open returns", async () => {
    const s = session({ auditId: "audit-1" });
    await flush();
    s.handle.dispose();
    const closesBefore = s.calls.filter((c) => c[0] === "close").length;
    s.opens[0]!.resolve();
    await flush();
    expect(s.calls.filter((c) => c[0] === "close").length).toBe(closesBefore + 1);
    expect(s.calls.at(-1)).toEqual(["close", "vmterm-1-0"]);
    // No audit record for a session nobody saw, and no state after disposal.
    expect(s.audits).toEqual([]);
    expect(s.states).toEqual(["connecting"]);
  });

  it("ends an audit record that starts after disposal", async () => {
    const s = session();
    await flush();
    s.opens[0]!.resolve();
    await flush();
    s.handle.dispose();
    expect(s.audits).toEqual([]);
    s.answerAudit("audit-late");
    await flush();
    expect(s.audits).toEqual(["audit-late"]);
  });

  const HOST_KEY = { kind: "host_key", message: "127.0.0.1:22 的主机密钥与第一次连接时记下的不同 SHA256:new" };
  it.each([
    ["no connection", { connection: null }, "reject-none", ["connecting", "failed"], []],
    ["a refused open", {}, "authentication failed for u@h", ["connecting", "failed"], [{ kind: "other", text: "authentication failed for u@h" }]],
    ["a refused host key", {}, HOST_KEY, ["connecting", "failed"], [{ kind: "hostKey", text: HOST_KEY.message }]],
    ["an exit event", {}, "exit", ["connecting", "connected", "closed"], []],
  ] as const)("%s", async (_name, options, what, states, failures) => {
    const s = session({ ...options, auditId: null });
    await flush();
    if (what === "exit") {
      s.opens[0]!.resolve();
      await flush();
      s.exits.get("vmterm-1-0")!();
    } else if (what !== "reject-none") s.opens[0]!.reject(what);
    await flush();
    expect(s.states).toEqual(states);
    expect(s.failures).toEqual(failures);
    if (what === "reject-none") expect(s.calls).toEqual([]);
  });

  it("stays silent when the exit event arrives during disposal", async () => {
    const s = session({ auditId: null });
    await flush();
    s.opens[0]!.resolve();
    await flush();
    const exit = s.exits.get("vmterm-1-0")!;
    s.handle.dispose();
    exit();
    expect(s.states).toEqual(["connecting", "connected"]);
  });
});

describe("terminal commands in call order", () => {
  function sender() {
    const sent: [string, Record<string, unknown>][] = [];
    const pending: { resolve: () => void; reject: (e: unknown) => void }[] = [];
    const send = orderedTerminalSender(
      (cmd, args) =>
        new Promise<void>((resolve, reject) => {
          sent.push([cmd, args]);
          pending.push({ resolve, reject });
        }),
    );
    return { send, sent, pending };
  }

  it("sends one command per terminal at a time, keystrokes typed meanwhile together, sizes and close in place", async () => {
    const { send, sent, pending } = sender();
    send("a", { kind: "write", bytes: [101] });
    send("a", { kind: "write", bytes: [99] });
    send("a", { kind: "write", bytes: [104] });
    send("a", { kind: "resize", rows: 40, cols: 120 });
    send("a", { kind: "write", bytes: [111] });
    send("b", { kind: "write", bytes: [1] });
    send("a", { kind: "close" });
    expect(sent).toEqual([
      ["vm_term_write", { sessionId: "a", data: [101] }],
      ["vm_term_write", { sessionId: "b", data: [1] }],
    ]);
    pending[0]!.resolve();
    await flush();
    expect(sent.at(-1)).toEqual(["vm_term_write", { sessionId: "a", data: [99, 104] }]);
    // A refused command does not hold up the next.
    pending[2]!.reject("no session");
    await flush();
    expect(sent.at(-1)).toEqual(["vm_term_resize", { sessionId: "a", rows: 40, cols: 120 }]);
    pending[3]!.resolve();
    await flush();
    expect(sent.at(-1)).toEqual(["vm_term_write", { sessionId: "a", data: [111] }]);
    pending[4]!.resolve();
    await flush();
    expect(sent.at(-1)).toEqual(["vm_term_close", { sessionId: "a" }]);
    pending[5]!.resolve();
    await flush();
    // Idle again: the next keystroke goes out at once.
    send("a", { kind: "write", bytes: [7] });
    expect(sent.at(-1)).toEqual(["vm_term_write", { sessionId: "a", data: [7] }]);
    expect(sent).toHaveLength(7);
  });
});
