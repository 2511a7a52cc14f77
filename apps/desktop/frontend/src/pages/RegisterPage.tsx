import { Anchor, Button, Card, PasswordInput, Stack, Text, TextInput, Title } from "@mantine/core";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Link, useNavigate } from "react-router-dom";
import i18next, { type TFunction } from "i18next";
import { apiErrorFrom } from "../wire/errors";
import { failureDetail, failureText, failureWords, logFailure } from "../wire/failure";
import { FailureDetails } from "../components/FailureDetails";
import { cloudJson, type CloudReply } from "../wire/http";
import { toast } from "../api/toast";

interface Form {
  name: string;
  adminName: string;
  adminEmail: string;
  adminPassword: string;
}

/** The form's rules, each with its message under "auth:register.errors.". */
export type RegistrationProblem = "name" | "adminName" | "email" | "password";

/** The first failing rule, or null when the form may be sent. */
export function validateRegistration(form: Form): RegistrationProblem | null {
  if (!form.name.trim()) return "name";
  if (!form.adminName.trim()) return "adminName";
  if (!/^\S+@\S+\.\S+$/.test(form.adminEmail.trim())) return "email";
  if (form.adminPassword.length < 8) return "password";
  return null;
}

/** What the page says about a failed registration, and the technical account behind "详情". */
interface RegistrationFailure {
  text: string;
  detail: string | null;
}

/**
 * A refusal the cloud explains (the e-mail is taken, the name is too long) is read in its
 * own words, which are Chinese: another language says it in its own words. A fault of the
 * cloud or a refusal without words is "注册失败" with what went wrong and what to do. The
 * reply itself is behind the details.
 */
function refusalFailure(reply: CloudReply, t: TFunction): RegistrationFailure {
  const refusal = apiErrorFrom(reply.status, "", reply.body);
  const text = !failureWords(refusal, i18next.t).explained
    ? t("register.errors.failed", { cause: failureText(refusal, i18next.t) })
    : i18next.language === "zh-CN"
      ? refusal.message
      : t("register.errors.refused");
  return { text, detail: failureDetail(refusal) };
}

/**
 * No answer at all: the browser's own text ("Failed to fetch") stays in the log. The form
 * is not sent again by itself: the person sends it once the network is back.
 */
function unansweredFailure(reason: unknown, t: TFunction): RegistrationFailure {
  const words = failureWords(reason, i18next.t);
  logFailure(words, "register");
  const cause =
    words.kind === "network"
      ? i18next.t("errors:failure.inline", { cause: i18next.t("errors:failure.network.cause"), next: i18next.t("errors:failure.network.resend") })
      : failureText(reason, i18next.t);
  return { text: t("register.errors.network", { cause }), detail: words.kind === "network" ? null : failureDetail(reason) };
}

export default function RegisterPage() {
  const { t } = useTranslation("auth");
  const navigate = useNavigate();
  const [form, setForm] = useState<Form>({ name: "", adminName: "", adminEmail: "", adminPassword: "" });
  const [error, setError] = useState<RegistrationFailure | null>(null);
  const [busy, setBusy] = useState(false);
  const field = (key: keyof Form) => (e: React.ChangeEvent<HTMLInputElement>) => setForm({ ...form, [key]: e.currentTarget.value });

  const submit = async (event: React.FormEvent) => {
    event.preventDefault();
    const problem = validateRegistration(form);
    if (problem) {
      setError({ text: t(`register.errors.${problem}`), detail: null });
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const reply = await cloudJson("POST", "/auth/register-enterprise", {
        name: form.name.trim(),
        adminName: form.adminName.trim(),
        adminEmail: form.adminEmail.trim(),
        adminPassword: form.adminPassword,
      });
      if (!reply.ok) {
        setError(refusalFailure(reply, t));
        return;
      }
      toast(t("register.done"), "success");
      navigate("/login");
    } catch (reason) {
      setError(unansweredFailure(reason, t));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="auth-page">
      <Card className="auth-card" withBorder radius="lg" padding="xl">
        <form onSubmit={submit}>
          <Stack gap="sm">
            <Title order={2}>{t("register.title")}</Title>
            <TextInput label={t("register.name")} value={form.name} onChange={field("name")} />
            <TextInput label={t("register.adminName")} value={form.adminName} onChange={field("adminName")} />
            <TextInput label={t("register.adminEmail")} value={form.adminEmail} onChange={field("adminEmail")} />
            <PasswordInput label={t("register.password")} value={form.adminPassword} onChange={field("adminPassword")} />
            {error && (
              <Stack gap={2}>
                <Text c="red" size="sm" role="alert" data-testid="register-error">
                  {error.text}
                </Text>
                {error.detail && <FailureDetails key={error.detail} detail={error.detail} testId="register-error" />}
              </Stack>
            )}
            <Button type="submit" loading={busy} data-testid="register-submit">
              {t("register.submit")}
            </Button>
            <Anchor component={Link} to="/login" size="sm" data-testid="register-back">
              {t("register.backToLogin")}
            </Anchor>
          </Stack>
        </form>
      </Card>
    </div>
  );
}
