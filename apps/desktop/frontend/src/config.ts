// Build settings of the front end. The desktop program fills the boot page's
// "vorlix-api-base" meta element with its own production API base, so the page and the
// native core always talk to the same cloud.
function metaContent(name: string): string {
  if (typeof document === "undefined") return "";
  return document.querySelector(`meta[name="${name}"]`)?.getAttribute("content")?.trim() ?? "";
}

const DEFAULT_API_BASE = "https://api.vorlix.com/api/v1";
const DEFAULT_IDENTITY_BASE = "https://auth.vorlix.com";

export const API_BASE: string = (metaContent("vorlix-api-base") || import.meta.env.VITE_API_BASE || DEFAULT_API_BASE).replace(
  /\/+$/,
  "",
);
/** The cloud origin: the API base without "/api/v1". */
export const CLOUD_ORIGIN: string = API_BASE.replace(/\/api\/v1$/, "");
export const IDENTITY_BASE: string = import.meta.env.VITE_IDENTITY_BASE || DEFAULT_IDENTITY_BASE;
export const OIDC_REDIRECT_URI: string = import.meta.env.VITE_OIDC_REDIRECT_URI || `${IDENTITY_BASE}/callback`;
export const SIGN_IN_MODE = "headless";
export const PRODUCT_ID = "seller";
/** The version this build carries, used when the window shell cannot tell. */
export const BUILD_VERSION: string = import.meta.env.VITE_APP_VERSION || "0.1.30";
