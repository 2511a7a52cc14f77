import type { SessionCredential } from "../startup";

export function HomePage({ session }: { session: SessionCredential | null }) {
  return (
    <div className="page-center">
      <div className="card">
        <div className="brand-mark">V</div>
        <h1>Vorlix Seller</h1>
        <p className="session-status">{session ? `已登录：${session.userKey}` : "未登录"}</p>
      </div>
    </div>
  );
}
