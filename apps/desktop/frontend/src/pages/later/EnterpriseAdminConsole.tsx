import { useParams } from "react-router-dom";
import { EmptyPage } from "../EmptyPage";

export const SECTIONS = [
  "overview", "members", "roles", "departments", "sub-admins", "shop-binding", "permission-explorer", "requests", "sso",
  "integrations", "notifications", "cloud-credentials", "cloud-accounts", "ai-overview", "ai-permissions", "ai-quota",
  "ai-install-policy", "ai-audit", "audit-log",
] as const;

export function sectionOf(path: string | undefined): string {
  const first = (path ?? "").split("/")[0] ?? "";
  return (SECTIONS as readonly string[]).includes(first) ? first : "overview";
}

export default function EnterpriseAdminConsole() {
  const params = useParams();
  const section = sectionOf(params["*"]);
  return <EmptyPage title={{ zh: `企业管理 · ${section}`, en: `Enterprise Admin · ${section}` }} />;
}
