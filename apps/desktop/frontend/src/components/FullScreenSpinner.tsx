export function FullScreenSpinner({ text }: { text: string }) {
  return (
    <div className="fullscreen-spinner" role="status">
      <div className="spinner-ring" />
      <div className="spinner-text">{text}</div>
    </div>
  );
}
