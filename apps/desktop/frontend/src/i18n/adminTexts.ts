// The enterprise console's menu (its groups and the names of its sections), carried in the
// main bundle for both languages. Each section's own page speaks through the translation
// file that covers it (see EnterpriseAdminConsole).
const SECTIONS_ZH = {
  overview: "企业概览", members: "成员与邀请", roles: "角色与权限", departments: "部门", "sub-admins": "子管理员",
  "shop-binding": "店铺授权", "permission-explorer": "权限查询", requests: "权限申请", sso: "SSO", integrations: "集成",
  notifications: "通知设置", "cloud-credentials": "云凭证", "cloud-accounts": "云账户", "ai-overview": "AI 概览",
  "ai-permissions": "AI 权限", "ai-quota": "AI 配额", "ai-install-policy": "安装策略", "ai-audit": "AI 审计", "audit-log": "审计日志",
};
const SECTIONS_EN = {
  overview: "Overview", members: "Members & Invitations", roles: "Roles & Permissions", departments: "Departments", "sub-admins": "Sub-admins",
  "shop-binding": "Shop Access", "permission-explorer": "Permission Explorer", requests: "Permission Requests", sso: "SSO", integrations: "Integrations",
  notifications: "Notifications", "cloud-credentials": "Cloud Credentials", "cloud-accounts": "Cloud Accounts", "ai-overview": "AI Overview",
  "ai-permissions": "AI Permissions", "ai-quota": "AI Quota", "ai-install-policy": "Install Policy", "ai-audit": "AI Audit", "audit-log": "Audit Log",
};

export const ENTERPRISE_ADMIN = {
  "zh-CN": {
    groups: { team: "团队", data: "数据权限", config: "配置", audit: "审计" },
    sections: SECTIONS_ZH,
  },
  "en-US": {
    groups: { team: "Team", data: "Data Permissions", config: "Configuration", audit: "Audit" },
    sections: SECTIONS_EN,
  },
};
