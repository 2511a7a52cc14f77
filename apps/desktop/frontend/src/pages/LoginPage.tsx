export function LoginPage() {
  return (
    <div className="page-center">
      <div className="card">
        <div className="brand-mark">V</div>
        <h1>登录 Vorlix Seller</h1>
      </div>
    </div>
  );
}
