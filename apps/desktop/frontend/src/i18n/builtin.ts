// Texts the app carries itself: shown before the translation files arrive, and kept if
// a file cannot be read.
import { ENTERPRISE_ADMIN, PLATFORM_ADMIN } from "./adminTexts";

type Texts = Record<string, Record<string, unknown>>;

export const BUILT_IN: Record<"zh-CN" | "en-US", Texts> = {
  "zh-CN": {
    extensionSync: {
      title: "下载插件",
      subtitleCached: "共 {{total}} 个，{{cached}} 个已缓存",
      downloading: "下载中…",
      doneTitle: "插件就绪",
      doneMsg: "{{count}} 个插件已同步到该浏览器环境",
      partialTitle: "部分插件未同步",
      partialMsg: "{{count}} 个同步失败，将跳过后继续启动",
      externalTitle: "部分插件需手动安装",
      externalMsg: "{{count}} 个仅提供商店链接，请到对应商店手动安装",
      errorTitle: "插件同步失败",
    },
    enterpriseAdmin: ENTERPRISE_ADMIN["zh-CN"],
    platformAdmin: PLATFORM_ADMIN["zh-CN"],
    common: { app: { initializing: "正在初始化…" }, loading: "Loading...", actions: { togglePassword: "显示或隐藏密码" } },
    errors: {
      forbidden: "无权访问",
      auth: { orgNotSelected: "当前账号没有访问此页面的权限" },
      boundary: { refresh: "返回首页" },
    },
  },
  "en-US": {
    extensionSync: {
      title: "Downloading extensions",
      subtitleCached: "{{total}} total · {{cached}} cached",
      downloading: "Downloading…",
      doneTitle: "Extensions ready",
      doneMsg_one: "{{count}} extension synced to this browser profile",
      doneMsg_other: "{{count}} extensions synced to this browser profile",
      partialTitle: "Some extensions not synced",
      partialMsg: "{{count}} failed and will be skipped; launch continues",
      externalTitle: "Some extensions need manual install",
      externalMsg_one: "{{count}} only provides a store link; please install from the store",
      externalMsg_other: "{{count}} only provide store links; please install from the store",
      errorTitle: "Extension sync failed",
    },
    enterpriseAdmin: ENTERPRISE_ADMIN["en-US"],
    platformAdmin: PLATFORM_ADMIN["en-US"],
    common: { app: { initializing: "Initializing…" }, loading: "Loading...", actions: { togglePassword: "Show or hide the password" } },
    errors: {
      forbidden: "Access denied",
      auth: { orgNotSelected: "Your account has no access to this page" },
      boundary: { refresh: "Back to home" },
    },
  },
};
