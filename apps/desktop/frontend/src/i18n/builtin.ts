// Texts the app carries itself: shown before the translation files arrive, and kept if
// a file cannot be read.
import { ENTERPRISE_ADMIN, PLATFORM_ADMIN } from "./adminTexts";

type Texts = Record<string, Record<string, unknown>>;

export const BUILT_IN: Record<"zh-CN" | "en-US", Texts> = {
  "zh-CN": {
    enterpriseAdmin: ENTERPRISE_ADMIN["zh-CN"],
    platformAdmin: PLATFORM_ADMIN["zh-CN"],
    common: { app: { initializing: "正在初始化…" }, loading: "Loading..." },
    errors: {
      forbidden: "无权访问",
      auth: { orgNotSelected: "当前账号没有访问此页面的权限" },
      boundary: { refresh: "返回首页" },
    },
  },
  "en-US": {
    enterpriseAdmin: ENTERPRISE_ADMIN["en-US"],
    platformAdmin: PLATFORM_ADMIN["en-US"],
    common: { app: { initializing: "Initializing…" }, loading: "Loading..." },
    errors: {
      forbidden: "Access denied",
      auth: { orgNotSelected: "Your account has no access to this page" },
      boundary: { refresh: "Back to home" },
    },
  },
};
