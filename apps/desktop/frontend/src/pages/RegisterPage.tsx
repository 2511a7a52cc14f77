import { Anchor, Button, Card, PasswordInput, Stack, Text, TextInput, Title } from "@mantine/core";
import { useState } from "react";
import { Link, useNavigate } from "react-router-dom";
import i18next from "i18next";
import { apiErrorFrom } from "../api/errors";
import { failureText, failureWords, logFailure } from "../api/failure";
import { cloudJson } from "../api/http";
import { toast } from "../api/toast";

interface Form {
  name: string;
  adminName: string;
  adminEmail: string;
  adminPassword: string;
}

/** The first failing rule's message, or null when the form may be sent. */
export function validateRegistration(form: Form): string | null {
  if (!form.name.trim()) return "请输入企业名称";
  if (!form.adminName.trim()) return "请输入管理员姓名";
  if (!/^\S+@\S+\.\S+$/.test(form.adminEmail.trim())) return "请输入有效的邮箱地址";
  if (form.adminPassword.length < 8) return "密码至少需要 8 位";
  return null;
}

export default function RegisterPage() {
  const navigate = useNavigate();
  const [form, setForm] = useState<Form>({ name: "", adminName: "", adminEmail: "", adminPassword: "" });
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const field = (key: keyof Form) => (e: React.ChangeEvent<HTMLInputElement>) => setForm({ ...form, [key]: e.currentTarget.value });

  const submit = async (event: React.FormEvent) => {
    event.preventDefault();
    const problem = validateRegistration(form);
    if (problem) {
      setError(problem);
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
        // A refusal the cloud explains (the e-mail is taken, the name is too long) is read
        // in its own words; a fault of the cloud or a refusal without words is "注册失败"
        // with what went wrong and what to do, its detail in the log.
        const refusal = apiErrorFrom(reply.status, "", reply.body);
        setError(failureWords(refusal, i18next.t).reason ?? `注册失败：${failureText(refusal, i18next.t)}`);
        return;
      }
      toast("注册成功,请登录", "success");
      navigate("/login");
    } catch (reason) {
      // No answer at all: the browser's own text ("Failed to fetch") stays in the log. The
      // form is not sent again by itself: the person sends it once the network is back.
      const words = failureWords(reason, i18next.t);
      logFailure(words, "register");
      setError(
        words.kind === "network"
          ? `网络错误：${i18next.t("errors:failure.inline", { cause: i18next.t("errors:failure.network.cause"), next: i18next.t("errors:failure.network.resend") })}`
          : `网络错误：${failureText(reason, i18next.t)}`,
      );
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="auth-page">
      <Card className="auth-card" withBorder radius="lg" padding="xl">
        <form onSubmit={submit}>
          <Stack gap="sm">
            <Title order={2}>注册企业</Title>
            <TextInput label="企业名称" value={form.name} onChange={field("name")} />
            <TextInput label="管理员姓名" value={form.adminName} onChange={field("adminName")} />
            <TextInput label="管理员邮箱" value={form.adminEmail} onChange={field("adminEmail")} />
            <PasswordInput label="密码" value={form.adminPassword} onChange={field("adminPassword")} />
            {error && (
              <Text c="red" size="sm" role="alert" data-testid="register-error">
                {error}
              </Text>
            )}
            <Button type="submit" loading={busy}>
              注册
            </Button>
            <Anchor component={Link} to="/login" size="sm">
              返回登录
            </Anchor>
          </Stack>
        </form>
      </Card>
    </div>
  );
}
