import { Component, Fragment, type ErrorInfo, type ReactNode } from "react";

interface Props {
  children: ReactNode;
}

interface State {
  error: unknown;
  failed: boolean;
  // Bumped by "重试" so the subtree mounts afresh instead of reusing broken state.
  attempt: number;
}

export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null, failed: false, attempt: 0 };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("render failed:", error, info.componentStack);
  }

  private retry = () => {
    this.setState((s) => ({ error: null, failed: false, attempt: s.attempt + 1 }));
  };

  render() {
    if (!this.state.failed) return <Fragment key={this.state.attempt}>{this.props.children}</Fragment>;
    const { error } = this.state;
    const detail = error instanceof Error ? error.message : String(error);
    return (
      <div className="page-center">
        <div className="card error-card" role="alert">
          <h1>页面出错了</h1>
          <p>页面渲染时遇到了异常,可尝试重试。若反复出现请刷新应用或联系管理员。</p>
          <div className="error-detail">
            <div className="error-detail-title">错误详情</div>
            <pre>{detail}</pre>
          </div>
          <div className="actions">
            <button type="button" className="button-primary" onClick={this.retry}>
              重试
            </button>
            <button type="button" className="button-secondary" onClick={() => location.reload()}>
              刷新应用
            </button>
          </div>
        </div>
      </div>
    );
  }
}
