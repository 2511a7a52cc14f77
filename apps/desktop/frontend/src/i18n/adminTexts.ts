// Texts of the enterprise console, carried in the main bundle for both languages.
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
    tabs: {
      membership: "店铺授权", shopGroups: "店铺分组", catalog: "通知目录", quietHours: "免打扰时段", skillGrants: "技能授权", soulGrants: "人设授权",
    },
    overview: { membersWithoutRole: "未分配角色的成员", unmanagedShops: "无人管理的店铺", pendingApprovals: "待审批", none: "无", loadWhat: "加载企业信息" },
  },
  "en-US": {
    groups: { team: "Team", data: "Data Permissions", config: "Configuration", audit: "Audit" },
    sections: SECTIONS_EN,
    tabs: {
      membership: "Shop access", shopGroups: "Shop groups", catalog: "Catalogue", quietHours: "Quiet hours", skillGrants: "Skill grants", soulGrants: "Persona grants",
    },
    overview: { membersWithoutRole: "Members without a role", unmanagedShops: "Shops nobody manages", pendingApprovals: "Pending approvals", none: "None", loadWhat: "Loading the enterprise" },
  },
};
