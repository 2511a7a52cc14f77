import { Button, Card, Loader, Stack, Text, Title } from "@mantine/core";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate, useSearchParams } from "react-router-dom";
import type { TFunction } from "i18next";
import { exchangeSsoTicket, ProductRefused, SignInRefused } from "../auth/session";
import { failureDetail, failureText } from "../wire/failure";
import { FailureDetails } from "../components/FailureDetails";
import { i18next } from "../i18n";

export const SSO_ERRORS: Record<string, string> = {
  not_found: "该邮箱未加入企业花名册,请联系管理员添加员工后再登录",
  not_provisioned: "您的账号未在 vorlix 开通,请联系管理员开启 JIT 自动开通或先手动添加员工",
  left: "员工已离职,无权登录",
  enterprise_disabled: "企业账号已停用,请联系商务恢复",
  no_company: "未找到该公司或企业未启用 SSO,请在登录页核对公司名称后重试",
  no_email: "飞书/钉钉/企微 未返回邮箱,无法定位员工",
  no_binding: "该账号尚未绑定 SSO:请先用密码登录;若你的邮箱与企业花名册一致,下次 SSO 登录将自动完成绑定,否则请联系管理员核对邮箱",
  provider_error: "第三方平台错误,请稍后重试或联系管理员",
  link_failed: "飞书绑定失败(该飞书账号可能已绑定其他用户)",
  unknown: "SSO 登录失败",
};
export const SSO_SUCCESS: Record<string, string> = { linked: "飞书绑定成功" };

/** What the page says about an exchange that failed, and the technical account behind "详情". */
interface ExchangeFailure {
  text: string;
  detail: string | null;
}

/**
 * A failed ticket exchange in the interface's language. The cloud's own words for a refusal
 * are Chinese, written for the person: the Chinese interface shows them; any other language
 * says it in its own words, with the cloud's behind the details.
 */
function exchangeFailure(reason: unknown, t: TFunction): ExchangeFailure {
  const unknown = t("auth:sso.errors.unknown", { defaultValue: SSO_ERRORS.unknown });
  if (reason instanceof ProductRefused) return { text: t("auth:login.errors.productRefused"), detail: null };
  if (reason instanceof SignInRefused) {
    const own = reason.cloudWords !== null && i18next.language === "zh-CN" ? reason.cloudWords : null;
    return { text: own ?? unknown, detail: failureDetail(reason) };
  }
  return { text: failureText(reason, i18next.t, unknown), detail: failureDetail(reason) };
}

export default function SsoResultPage() {
  const { t } = useTranslation("auth");
  const [params] = useSearchParams();
  const navigate = useNavigate();
  const ok = params.get("ok") === "1";
  const reason = params.get("reason") ?? "";
  const ticket = params.get("ticket");
  const email = params.get("email");
  const returnTo = params.get("returnTo") || "/";
  const [failure, setFailure] = useState<ExchangeFailure | null>(null);

  useEffect(() => {
    if (!ok || !ticket) return;
    let live = true;
    exchangeSsoTicket(ticket).then(
      ({ enterprise }) => {
        if (!live) return;
        setTimeout(() => navigate(enterprise ? "/org-select" : returnTo || "/", { replace: true }), 50);
      },
      (error) => live && setFailure(exchangeFailure(error, t)),
    );
    return () => {
      live = false;
    };
  }, [ok, ticket, returnTo, navigate, t]);

  if (ok && !ticket && reason === "linked") {
    return (
      <Shell>
        <Text data-testid="sso-message">{t("sso.success.linked", { defaultValue: SSO_SUCCESS.linked })}</Text>
        <Button onClick={() => navigate(returnTo)} data-testid="sso-back">
          {t("sso.back")}
        </Button>
      </Shell>
    );
  }
  if (!ok || !ticket || failure !== null) {
    const key = SSO_ERRORS[reason] ? reason : "unknown";
    const text = failure?.text ?? t(`sso.errors.${key}`, { defaultValue: SSO_ERRORS[key] });
    return (
      <Shell>
        <Text c="red" data-testid="sso-message">
          {text}
        </Text>
        {failure?.detail && <FailureDetails key={failure.detail} detail={failure.detail} testId="sso-message" />}
        {email && failure === null && (
          <Text size="sm" data-cloud="1">
            {email}
          </Text>
        )}
        <Button onClick={() => navigate("/login")} data-testid="sso-back-to-login">
          {t("sso.backToLogin")}
        </Button>
      </Shell>
    );
  }
  return (
    <Shell>
      <Loader size="sm" />
      <Text data-testid="sso-working">{t("sso.working")}</Text>
    </Shell>
  );
}

function Shell({ children }: { children: React.ReactNode }) {
  const { t } = useTranslation("auth");
  return (
    <div className="auth-page">
      <Card className="auth-card" withBorder radius="lg" padding="xl">
        <Stack gap="md" align="center">
          <Title order={3}>{t("sso.title")}</Title>
          {children}
        </Stack>
      </Card>
    </div>
  );
}
