// Texts the app carries itself: shown before the translation files arrive, and kept if
// a file cannot be read.
import { ENTERPRISE_ADMIN, OPENCLAW_ADMIN, PLATFORM_ADMIN } from "./adminTexts";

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
    openclawAdmin: OPENCLAW_ADMIN["zh-CN"],
    common: {
      app: { initializing: "正在初始化…" },
      loading: "Loading...",
      actions: { togglePassword: "显示或隐藏密码" },
      // The product-access gate, the first thing a signed-in start shows.
      productGate: {
        checking: "正在验证应用授权",
        wait: "请稍候…",
        refused: "无法进入此应用",
        recheck: "重新检查",
        signOut: "退出当前账号",
        // The check itself, named in a failure's words ("验证应用授权没有完成：…").
        what: "验证应用授权",
        notGranted: "当前账号还没有开通此应用。",
        notGrantedNext: "请联系企业管理员为你开通；开通后点击“重新检查”。",
      },
    },
    errors: {
      // Failure words: a failure can come before the files do, or be why they cannot.
      failure: {
        // The language these words are in: a text from elsewhere is told against it.
        language: "zh-CN",
        operation: "操作",
        runtime: {
          what: "AI 助手的运行环境没有准备好：下载、安装或启动没有完成。",
          next: "请点击重试；若反复出现，请联系管理员或技术支持，并附上详情。"
        },
        gateway: {
          down: "与 AI 助手的连接已断开，正在自动重新连接。请稍候片刻再试。",
          timeout: "AI 助手没有及时答复。请稍后重试；若反复出现，请重新打开 AI 助手页面。",
          refused: "AI 助手没有完成这项操作。请重试；若反复出现，请联系技术支持并附上详情。",
          queued: "这条消息暂未发出，稍后会自动重试。",
          run: "AI 助手这次没有答完。请重新发送；若反复出现，请联系技术支持并附上详情。"
        },
        tasks: {
          load: "加载后台任务",
          retry: "重试后台任务",
          failed: "这个任务没有完成。请点击重试；若反复出现，请联系技术支持并附上任务编号。"
        },
        details: "详情",
        hideDetails: "收起详情",
        retry: "重试",
        inline: "{{cause}}。{{next}}",
        network: {
          cause: "无法连接到云端",
          what: "{{what}}没有完成：无法连接到云端。",
          next: "请检查网络连接；连接恢复后页面会自动重新加载。",
          resend: "请检查网络连接，连接恢复后再提交一次。"
        },
        timeout: {
          cause: "云端响应超时",
          what: "{{what}}没有完成：云端响应超时。",
          next: "请稍后重试；若反复出现，请检查网络或联系技术支持。"
        },
        signedOut: {
          cause: "登录已过期",
          what: "{{what}}没有完成：登录已过期。",
          next: "请重新登录后再试。"
        },
        forbidden: {
          cause: "当前账号没有此项权限",
          what: "{{what}}没有完成：当前账号没有此项权限。",
          next: "请联系企业管理员开通权限。"
        },
        notFound: {
          cause: "要找的内容不存在或已被删除",
          what: "{{what}}没有完成：要找的内容不存在或已被删除。",
          next: "请刷新列表后重试；若仍然需要，请联系管理员。"
        },
        conflict: {
          cause: "与现有的内容或当前状态冲突",
          what: "{{what}}没有完成：与现有的内容或当前状态冲突。",
          next: "请核对现有的内容，调整后再试。"
        },
        inProgress: {
          cause: "相关的操作仍在进行中",
          what: "{{what}}没有完成：相关的操作仍在进行中。",
          next: "请稍等片刻后重试。"
        },
        invalid: {
          cause: "云端拒绝了这次请求",
          what: "{{what}}没有完成：云端拒绝了这次请求。",
          next: "请检查填写的内容后重试；若不清楚原因，请联系管理员。"
        },
        throttled: {
          cause: "请求过于频繁",
          what: "{{what}}没有完成：请求过于频繁。",
          next: "请稍等一分钟后重试。"
        },
        server: {
          cause: "云端服务出现故障",
          what: "{{what}}没有完成：云端服务出现故障。",
          next: "请稍后重试；若反复出现，请联系技术支持。"
        },
        badReply: {
          cause: "收到的答复无法识别",
          what: "{{what}}没有完成：收到的答复无法识别。",
          next: "请重试；若反复出现，请联系技术支持并附上详情。"
        },
        unknown: {
          cause: "出现了未预料的问题",
          what: "{{what}}没有完成。",
          next: "请重试；若反复出现，请联系技术支持并附上详情。"
        }
      },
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
    openclawAdmin: OPENCLAW_ADMIN["en-US"],
    common: {
      app: { initializing: "Initializing…" },
      loading: "Loading...",
      actions: { togglePassword: "Show or hide the password" },
      productGate: {
        checking: "Checking access to the app",
        wait: "Please wait…",
        refused: "You cannot use this app",
        recheck: "Check again",
        signOut: "Sign out",
        what: "Checking access to the app",
        notGranted: "Your account has not been given access to this app.",
        notGrantedNext: "Ask your company's administrator to grant it, then press “Check again”.",
      },
    },
    errors: {
      // Failure words: a failure can come before the files do, or be why they cannot.
      failure: {
        // The language these words are in: a text from elsewhere is told against it.
        language: "en-US",
        operation: "The operation",
        runtime: {
          what: "The AI assistant's runtime is not ready: its download, install or start did not finish.",
          next: "Press Retry; if it keeps happening, contact your administrator or support and include the details."
        },
        gateway: {
          down: "The connection to the AI assistant dropped and is being restored. Please try again in a moment.",
          timeout: "The AI assistant did not answer in time. Try again later; if it keeps happening, reopen the AI assistant page.",
          refused: "The AI assistant could not complete this. Try again; if it keeps happening, contact support with the details.",
          queued: "This message has not been sent yet; it will be retried automatically.",
          run: "The AI assistant did not finish this reply. Send it again; if it keeps happening, contact support with the details."
        },
        tasks: {
          load: "Loading the background tasks",
          retry: "Retrying the background task",
          failed: "This task did not complete. Press Retry; if it keeps happening, contact support with the task number."
        },
        details: "Details",
        hideDetails: "Hide details",
        retry: "Retry",
        inline: "{{cause}}. {{next}}",
        network: {
          cause: "The cloud could not be reached",
          what: "{{what}} did not complete: the cloud cannot be reached.",
          next: "Check the network connection; the page reloads by itself once it is back.",
          resend: "Check the network connection and send the form again once it is back."
        },
        timeout: {
          cause: "The cloud did not answer in time",
          what: "{{what}} did not complete: the cloud took too long to answer.",
          next: "Try again shortly; if it keeps happening, check the network or contact support."
        },
        signedOut: {
          cause: "Your sign-in has expired",
          what: "{{what}} did not complete: your sign-in has expired.",
          next: "Sign in again, then retry."
        },
        forbidden: {
          cause: "Your account does not have this permission",
          what: "{{what}} did not complete: your account lacks this permission.",
          next: "Ask your organisation's administrator for access."
        },
        notFound: {
          cause: "What you asked for no longer exists",
          what: "{{what}} did not complete: the item does not exist or was deleted.",
          next: "Refresh the list and try again; if you still need it, ask an administrator."
        },
        conflict: {
          cause: "It conflicts with what already exists or with the current state",
          what: "{{what}} did not complete: it conflicts with what already exists or with the current state.",
          next: "Check what is already there, adjust and try again."
        },
        inProgress: {
          cause: "Something it depends on is still in progress",
          what: "{{what}} did not complete: something it depends on is still in progress.",
          next: "Wait a moment, then try again."
        },
        invalid: {
          cause: "The cloud refused this request",
          what: "{{what}} did not complete: the cloud refused the request.",
          next: "Check what you entered and try again; if the reason is unclear, ask an administrator."
        },
        throttled: {
          cause: "Too many requests",
          what: "{{what}} did not complete: too many requests.",
          next: "Wait a minute, then try again."
        },
        server: {
          cause: "The cloud service has a fault",
          what: "{{what}} did not complete: the cloud service has a fault.",
          next: "Try again later; if it keeps happening, contact support."
        },
        badReply: {
          cause: "The reply could not be read",
          what: "{{what}} did not complete: the reply could not be read.",
          next: "Try again; if it keeps happening, contact support with the details."
        },
        unknown: {
          cause: "Something unexpected went wrong",
          what: "{{what}} did not complete.",
          next: "Try again; if it keeps happening, contact support with the details."
        }
      },
      forbidden: "Access denied",
      auth: { orgNotSelected: "Your account has no access to this page" },
      boundary: { refresh: "Back to home" },
    },
  },
};
