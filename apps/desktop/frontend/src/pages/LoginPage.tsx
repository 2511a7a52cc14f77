import { Alert, Anchor, Autocomplete, Button, Card, Divider, Group, PasswordInput, Stack, Text, TextInput, Title } from "@mantine/core";
import { notifications } from "@mantine/notifications";
import type { TFunction } from "i18next";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Link, useNavigate, useParams } from "react-router-dom";
import { API_BASE } from "../config";
import { cloudJson } from "../wire/http";
import { passwordSignIn, ProductRefused, SignInRefused } from "../auth/session";
import {
  clearHistory,
  forgetCompany,
  forgetPassword,
  readHistory,
  recallPassword,
  recordSignIn,
  savePassword,
} from "../auth/history";
import { failureDetail, failureText } from "../wire/failure";
import { failureCodeOf } from "../native/failure";
import { FailureDetails } from "../components/FailureDetails";
import { i18next } from "../i18n";
import { BrandMark } from "../shell/Brand";

/** The messaging platforms to sign in with; their labels are "auth:login.providers.<id>". */
const PROVIDERS = ["feishu", "dingtalk", "wecom"] as const;

/** What the page says about a failed sign-in, and the technical account behind "详情". */
interface SignInFailure {
  text: string;
  detail: string | null;
}

/**
 * A failed sign-in in the interface's language. The cloud's own words for a refusal are
 * Chinese, written for the person: the Chinese interface shows them; any other language
 * says why in its own words, with the cloud's behind the details.
 */
function signInFailure(reason: unknown, t: TFunction): SignInFailure {
  if (reason instanceof ProductRefused) return { text: t("auth:login.errors.productRefused"), detail: null };
  if (reason instanceof SignInRefused) {
    const own = reason.cloudWords !== null && i18next.language === "zh-CN" ? reason.cloudWords : null;
    return { text: own ?? t("auth:login.errors.refused"), detail: failureDetail(reason) };
  }
  // A native failure of a known kind (a lock another program holds, a session changed
  // elsewhere) says what happened in its code's words; the page's own sentence is for the rest.
  const code = failureCodeOf(reason);
  const fallback = code !== null && code !== "FAILED" ? undefined : t("auth:login.errors.retry");
  return { text: failureText(reason, i18next.t, fallback), detail: failureDetail(reason) };
}

export default function LoginPage() {
  const { slug } = useParams();
  // The company a link names fills the form afresh when another link is followed.
  return <LoginForm key={slug ?? ""} slug={slug} />;
}

/** Whether the company signs in through single sign-on only, asked 600 ms after the name settles. */
function useSsoEnforced(company: string): boolean {
  const [ssoEnforced, setSsoEnforced] = useState(false);
  const askedFor = useRef("");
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
  return ssoEnforced;
}

/** Signing in with the form's company, name and password; the page leaves for home once in. */
function useSignIn(company: string, username: string, password: string, setHistory: (history: History) => void) {
  const { t } = useTranslation("auth");
  const navigate = useNavigate();
  const [error, setError] = useState<SignInFailure | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (event: React.FormEvent) => {
    event.preventDefault();
    const c = company.trim();
    const u = username.trim();
    const p = password.trim();
    if (!c || !u || !p) {
      setError({ text: t("login.errors.required"), detail: null });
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
      if (saved === null) offerToSave(c, u, p, t);
    } catch (reason) {
      setError(signInFailure(reason, t));
    } finally {
      setBusy(false);
    }
  };

  return { error, busy, submit };
}

function LoginForm({ slug }: { slug: string | undefined }) {
  const { t } = useTranslation("auth");
  const [history, setHistory] = useState(readHistory);
  const newest = history.records[0];
  const [company, setCompany] = useState(slug ?? newest?.company ?? "");
  const [username, setUsername] = useState(slug ? "" : (newest?.username ?? ""));
  const [password, setPassword] = useState("");
  const [passwordSaved, setPasswordSaved] = useState(false);
  const ssoEnforced = useSsoEnforced(company);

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

  const chooseCompany = (value: string) => {
    setCompany(value);
    const record = history.records.find((r) => r.company === value);
    if (record) {
      setUsername(record.username);
      setPassword("");
      void fillSaved(record.company, record.username);
    }
  };

  const { error, busy, submit } = useSignIn(company, username, password, setHistory);

  const passwordFields = {
    username,
    setUsername,
    password,
    passwordSaved,
    error,
    busy,
    changePassword: (value: string) => {
      setPassword(value);
      setPasswordSaved(false);
    },
    forgetSaved: () => {
      forgetPassword(company.trim(), username.trim());
      setPassword("");
      setPasswordSaved(false);
    },
  };
  return (
    <div className="auth-page">
      <Card className="auth-card" withBorder radius="lg" padding="xl">
        <Stack gap="md">
          <Group gap="sm">
            <BrandMark />
            <Title order={2}>{t("login.title")}</Title>
          </Group>
          <form onSubmit={submit}>
            <Stack gap="sm">
              <CompanyField company={company} setCompany={setCompany} chooseCompany={chooseCompany} history={history} setHistory={setHistory} />
              {ssoEnforced ? (
                <Alert color="orange" data-testid="sso-enforced">
                  {t("login.ssoEnforced")}
                </Alert>
              ) : (
                <PasswordFields {...passwordFields} />
              )}
            </Stack>
          </form>
          <SsoButtons company={company} />
          <LoginFooter history={history} setHistory={setHistory} />
        </Stack>
      </Card>
    </div>
  );
}

type History = ReturnType<typeof readHistory>;

function CompanyField(props: {
  company: string;
  setCompany: (value: string) => void;
  chooseCompany: (value: string) => void;
  history: History;
  setHistory: (history: History) => void;
}) {
  const { t } = useTranslation("auth");
  const { company, history } = props;
  return (
    <Group align="flex-end" gap="xs" wrap="nowrap">
      <Autocomplete
        style={{ flex: 1 }}
        label={t("login.company")}
        name="company"
        data-testid="login-company"
        value={company}
        onChange={props.setCompany}
        onOptionSubmit={props.chooseCompany}
        data={history.records.map((r) => r.company)}
      />
      {history.records.some((r) => r.company === company) && (
        <Button
          variant="subtle"
          size="xs"
          onClick={() => {
            forgetCompany(company);
            props.setHistory(readHistory());
          }}
        >
          {t("login.forgetCompany")}
        </Button>
      )}
    </Group>
  );
}

function PasswordFields(props: {
  username: string;
  setUsername: (value: string) => void;
  password: string;
  changePassword: (value: string) => void;
  passwordSaved: boolean;
  forgetSaved: () => void;
  error: SignInFailure | null;
  busy: boolean;
}) {
  const { t } = useTranslation("auth");
  const { error } = props;
  return (
    <>
      <TextInput label={t("login.username")} name="username" value={props.username} onChange={(e) => props.setUsername(e.currentTarget.value)} />
      <PasswordInput label={t("login.password")} name="password" value={props.password} onChange={(e) => props.changePassword(e.currentTarget.value)} />
      {props.passwordSaved && (
        <Anchor component="button" type="button" size="xs" onClick={props.forgetSaved}>
          {t("login.savedPassword")}
        </Anchor>
      )}
      {error && (
        <Stack gap={2}>
          <Text c="red" size="sm" role="alert" data-testid="login-error">
            {error.text}
          </Text>
          {error.detail && <FailureDetails key={error.detail} detail={error.detail} testId="login-error" />}
        </Stack>
      )}
      <Button type="submit" loading={props.busy} data-testid="login-submit" fullWidth>
        {t("login.submit")}
      </Button>
    </>
  );
}

/** Signing in through a messaging platform: the browser leaves for the platform's page. */
function SsoButtons({ company }: { company: string }) {
  const { t } = useTranslation("auth");
  const [leavingFor, setLeavingFor] = useState<string | null>(null);
  const [ssoHint, setSsoHint] = useState<string | null>(null);

  const startSso = (provider: string) => {
    const c = company.trim();
    if (!c) {
      setSsoHint(t("login.companyFirst"));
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
    <>
      <Divider label={t("login.thirdParty")} />
      {ssoHint && (
        <Text size="sm" c="orange" data-testid="sso-hint">
          {ssoHint}
        </Text>
      )}
      {/* One under the other: each label shows whole at the window's smallest size. */}
      <Stack gap="xs">
        {PROVIDERS.map((id) => (
          <Button
            key={id}
            variant="default"
            fullWidth
            data-testid={`sso-${id}`}
            disabled={leavingFor !== null && leavingFor !== id}
            loading={leavingFor === id}
            onClick={() => startSso(id)}
          >
            {t(`login.providers.${id}`)}
          </Button>
        ))}
      </Stack>
    </>
  );
}

function LoginFooter({ history, setHistory }: { history: History; setHistory: (history: History) => void }) {
  const { t } = useTranslation("auth");
  return (
    <Group justify="space-between">
      <Anchor component={Link} to="/register" size="sm">
        {t("login.register")}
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
          {t("login.clearHistory")}
        </Anchor>
      )}
    </Group>
  );
}

function offerToSave(company: string, username: string, password: string, t: TFunction) {
  const id = `save-password-${Date.now()}`;
  notifications.show({
    id,
    autoClose: 8000,
    title: t("auth:login.savePassword.title"),
    message: (
      <Stack gap={6}>
        <Text size="xs" c="dimmed">
          {t("auth:login.savePassword.hint")}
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
            {t("auth:login.savePassword.save")}
          </Button>
          <Button size="xs" variant="default" onClick={() => notifications.hide(id)}>
            {t("auth:login.savePassword.skip")}
          </Button>
        </Group>
      </Stack>
    ),
  });
}
