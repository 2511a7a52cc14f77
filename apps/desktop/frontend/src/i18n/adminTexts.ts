// The names of the administration screens (menus, titles and tabs), carried in the main
// bundle for both languages. Each screen's other texts come from the translation file that
// covers it (see EnterpriseAdminConsole and PlatformPage).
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

/** The enterprise console: its menu's groups and the names of its sections. */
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

/** The platform's screens: the overview, enterprises, developers, pricing and operations. */
export const PLATFORM_ADMIN = {
  "zh-CN": {
    overview: { title: "平台概览", tabs: { enterprises: "企业" } },
    enterprises: { title: "企业列表" },
    developers: { title: "开发者审核" },
    aiConfigs: { title: "AI 模型配置" },
    deviceSkus: { title: "设备规格" },
    pricing: { title: "汇率与定价", tabs: { current: "当前配置", history: "历史" } },
    vmFilters: { title: "云主机规格过滤" },
    binaries: { title: "浏览器内核" },
    review: { title: "市场审核" },
    vmOps: {
      title: "运维中心",
      localCert: "本地证书",
      redeployTitle: "重新初始化云主机",
      redeployMessage: "将在这台主机上重新执行初始化脚本，期间主机上的服务会中断。确定继续吗？",
      reloadTitle: "重启代理程序",
      reloadMessage: "重启期间这台主机暂时不能接收运维指令。确定重启吗？",
    },
    integrations: { title: "集成运维", tabs: { health: "集成健康", deadLetters: "死信队列" } },
  },
  "en-US": {
    overview: { title: "Platform Overview", tabs: { enterprises: "Enterprises" } },
    enterprises: { title: "Enterprise List" },
    developers: { title: "Developer Review" },
    aiConfigs: { title: "AI Model Configs" },
    deviceSkus: { title: "Device SKUs" },
    pricing: { title: "Exchange Rate & Pricing", tabs: { current: "Current", history: "History" } },
    vmFilters: { title: "VM Spec Filters" },
    binaries: { title: "Browser Binaries" },
    review: { title: "Marketplace Review" },
    vmOps: {
      title: "Ops Center",
      localCert: "Local certificate",
      redeployTitle: "Initialise the machine again",
      redeployMessage: "The initialisation script runs again on this machine; its services stop meanwhile. Continue?",
      reloadTitle: "Restart the agent",
      reloadMessage: "The machine takes no operations while its agent restarts. Restart it now?",
    },
    integrations: { title: "Integration Ops", tabs: { health: "Health", deadLetters: "Dead letters" } },
  },
};

/**
 * The agent administration screens: the enterprise console's AI sections ("enterprise") and
 * the platform's agent pages ("platform": usage, models and personas, invocation audit,
 * runtime versions).
 */
export const OPENCLAW_ADMIN = {
  "zh-CN": {
    enterprise: {
      overview: { title: "AI 概览" },
      permissions: { title: "AI 权限", tabs: { skillGrants: "技能授权", soulGrants: "人设授权" } },
      quota: { title: "AI 配额" },
      installPolicy: { title: "安装策略" },
      audit: { title: "AI 审计" },
    },
    platform: {
      usage: { title: "用量看板" },
      models: { title: "模型与人设", tabs: { providers: "模型服务商", presets: "服务商预设", souls: "人设", skillCatalog: "技能目录", skillRequests: "技能申请", quota: "额度设置" } },
      audit: { title: "调用审计", tabs: { operation: "操作", llmProxy: "模型代理", skillInvoke: "技能调用" } },
      runtime: { title: "运行时版本" },
    },
  },
  "en-US": {
    enterprise: {
      overview: { title: "AI Overview" },
      permissions: { title: "AI Permissions", tabs: { skillGrants: "Skill grants", soulGrants: "Persona grants" } },
      quota: { title: "AI Quota" },
      installPolicy: { title: "Install Policy" },
      audit: { title: "AI Audit" },
    },
    platform: {
      usage: { title: "Usage Dashboard" },
      models: { title: "Models & Personas", tabs: { providers: "LLM providers", presets: "Provider presets", souls: "Personas", skillCatalog: "Skill catalogue", skillRequests: "Skill requests", quota: "Quota settings" } },
      audit: { title: "Invocation Audit", tabs: { operation: "Operations", llmProxy: "LLM proxy", skillInvoke: "Skill calls" } },
      runtime: { title: "Runtime Versions" },
    },
  },
};
