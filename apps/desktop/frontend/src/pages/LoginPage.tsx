import { Alert, Anchor, Autocomplete, Button, Card, Divider, Group, PasswordInput, Stack, Text, TextInput, Title } from "@mantine/core";
import { notifications } from "@mantine/notifications";
import { useEffect, useRef, useState } from "react";
import { Link, useNavigate, useParams } from "react-router-dom";
import { API_BASE } from "../config";
import { cloudJson } from "../api/http";
import { passwordSignIn } from "../auth/session";
import {
  clearHistory,
  forgetCompany,
  forgetPassword,
  readHistory,
  recallPassword,
  recordSignIn,
  savePassword,
} from "../auth/history";
import { failureText } from "../api/failure";
import { i18next } from "../i18n";
import { BrandMark } from "../shell/Brand";

const PROVIDERS = [
  { id: "feishu", label: "使用飞书登录" },
  { id: "dingtalk", label: "使用钉钉登录" },
  { id: "wecom", label: "使用企业微信登录" },
] as const;

export default function LoginPage() {
  const { slug } = useParams();
  const navigate = useNavigate();
  const [history, setHistory] = useState(readHistory);
  const newest = history.records[0];
  const [company, setCompany] = useState(slug ?? newest?.company ?? "");
  const [username, setUsername] = useState(slug ? "" : (newest?.username ?? ""));
  const [password, setPassword] = useState("");
  const [passwordSaved, setPasswordSaved] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [ssoEnforced, setSsoEnforced] = useState(false);
  const [leavingFor, setLeavingFor] = useState<string | null>(null);
  const [ssoHint, setSsoHint] = useState<string | null>(null);
  const askedFor = useRef("");

  const fillSaved = async (c: string, u: string) => {
    const saved = await recallPassword(c, u);
    setPasswordSaved(saved !== null);
    if (saved !== null) setPassword(saved);
  };

  useEffect(() => {
    if (company && username) void fillSaved(company, username);
    // only the first render fills from history
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Whether the company signs in through single sign-on only, asked 600 ms after the name settles.
  useEffect(() => {
    const name = company.trim();
    if (!name) {
      setSsoEnforced(false);
      return;
    }
    const timer = setTimeout(async () => {
      askedFor.current = name;
      try {
        const reply = await cloudJson("GET", `/auth/sso/enforce-status?company=${encodeURIComponent(name)}`);
        const enforced = reply.ok && (reply.body as { enforced?: unknown })?.enforced === true;
        if (askedFor.current === name) setSsoEnforced(enforced);
      } catch {
        if (askedFor.current === name) setSsoEnforced(false);
      }
    }, 600);
    return () => clearTimeout(timer);
  }, [company]);

  const chooseCompany = (value: string) => {
    setCompany(value);
    const record = history.records.find((r) => r.company === value);
    if (record) {
      setUsername(record.username);
      setPassword("");
      void fillSaved(record.company, record.username);
    }
  };

  const submit = async (event: React.FormEvent) => {
    event.preventDefault();
    const c = company.trim();
    const u = username.trim();
    const p = password.trim();
    if (!c || !u || !p) {
      setError("请填写所有字段");
      return;
    }
    setError(null);
    setBusy(true);
    try {
      await passwordSignIn(c, u, p);
      recordSignIn(c, u);
      setHistory(readHistory());
      const saved = await recallPassword(c, u);
      navigate("/", { replace: true });
      if (saved === null) offerToSave(c, u, p);
    } catch (reason) {
      setError(failureText(reason, i18next.t, "登录失败,请重试"));
    } finally {
      setBusy(false);
    }
  };

  const startSso = (provider: string) => {
    const c = company.trim();
    if (!c) {
      setSsoHint("请先输入公司名称,再使用第三方账号登录");
      return;
    }
    setLeavingFor(provider);
    const target = new URL(`${API_BASE}/auth/sso/${provider}/authorize`);
    target.searchParams.set("returnTo", location.origin);
    target.searchParams.set("slug", c);
    target.searchParams.set("app", "seller");
    location.assign(target.toString());
  };

  return (
    <div className="auth-page">
      <Card className="auth-card" withBorder radius="lg" padding="xl">
        <Stack gap="md">
          <Group gap="sm">
            <BrandMark />
            <Title order={2}>登录 Vorlix Seller</Title>
          </Group>
          <form onSubmit={submit}>
            <Stack gap="sm">
              <Group align="flex-end" gap="xs" wrap="nowrap">
                <Autocomplete
                  style={{ flex: 1 }}
                  label="公司名称"
                  name="company"
                  data-testid="login-company"
                  value={company}
                  onChange={setCompany}
                  onOptionSubmit={chooseCompany}
                  data={history.records.map((r) => r.company)}
                />
                {history.records.some((r) => r.company === company) && (
                  <Button
                    variant="subtle"
                    size="xs"
                    onClick={() => {
                      forgetCompany(company);
                      setHistory(readHistory());
                    }}
                  >
                    移除
                  </Button>
                )}
              </Group>
              {ssoEnforced ? (
                <Alert color="orange" data-testid="sso-enforced">
                  该企业已启用强制 SSO 登录,请使用下方第三方账号登录
                </Alert>
              ) : (
                <>
                  <TextInput label="用户名" name="username" value={username} onChange={(e) => setUsername(e.currentTarget.value)} />
                  <PasswordInput
                    label="密码"
                    name="password"
                    value={password}
                    onChange={(e) => {
                      setPassword(e.currentTarget.value);
                      setPasswordSaved(false);
                    }}
                  />
                  {passwordSaved && (
                    <Anchor
                      component="button"
                      type="button"
                      size="xs"
                      onClick={() => {
                        forgetPassword(company.trim(), username.trim());
                        setPassword("");
                        setPasswordSaved(false);
                      }}
                    >
                      已保存密码 · 点击清除
                    </Anchor>
                  )}
                  {error && (
                    <Text c="red" size="sm" role="alert" data-testid="login-error">
                      {error}
                    </Text>
                  )}
                  <Button type="submit" loading={busy} data-testid="login-submit" fullWidth>
                    登录
                  </Button>
                </>
              )}
            </Stack>
          </form>
          <Divider label="第三方账号登录" />
          {ssoHint && (
            <Text size="sm" c="orange">
              {ssoHint}
            </Text>
          )}
          {/* One under the other: each label shows whole at the window's smallest size. */}
          <Stack gap="xs">
            {PROVIDERS.map((p) => (
              <Button
                key={p.id}
                variant="default"
                fullWidth
                data-testid={`sso-${p.id}`}
                disabled={leavingFor !== null && leavingFor !== p.id}
                loading={leavingFor === p.id}
                onClick={() => startSso(p.id)}
              >
                {p.label}
              </Button>
            ))}
          </Stack>
          <Group justify="space-between">
            <Anchor component={Link} to="/register" size="sm">
              注册企业
            </Anchor>
            {history.records.length > 0 && (
              <Anchor
                component="button"
                type="button"
                size="sm"
                onClick={() => {
                  clearHistory();
                  setHistory(readHistory());
                }}
              >
                清除本设备登录历史
              </Anchor>
            )}
          </Group>
        </Stack>
      </Card>
    </div>
  );
}

function offerToSave(company: string, username: string, password: string) {
  const id = `save-password-${Date.now()}`;
  notifications.show({
    id,
    autoClose: 8000,
    title: "是否保存密码到本设备？",
    message: (
      <Stack gap={6}>
        <Text size="xs" c="dimmed">
          密码加密保存在本设备；解密密钥只保留到应用关闭，之后需重新输入。
        </Text>
        <Group gap="xs">
          <Button
            size="xs"
            data-testid="save-password"
            onClick={() => {
              void savePassword(company, username, password);
              notifications.hide(id);
            }}
          >
            保存
          </Button>
          <Button size="xs" variant="default" onClick={() => notifications.hide(id)}>
            不保存
          </Button>
        </Group>
      </Stack>
    ),
  });
}
