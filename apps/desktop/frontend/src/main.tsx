import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router-dom";
import App from "./App";
import { ErrorBoundary } from "./ErrorBoundary";
import { installDevtoolsShortcut } from "./native/devtools";
import "./styles.css";

installDevtoolsShortcut();

const container = document.getElementById("root");
if (!container) throw new Error("boot page has no #root");

// The first render replaces #root's content, #boot-fallback with it; the boot watchdog
// reads that as "the app started".
createRoot(container).render(
  <StrictMode>
    <ErrorBoundary>
      <BrowserRouter>
        <App />
      </BrowserRouter>
    </ErrorBoundary>
  </StrictMode>,
);
