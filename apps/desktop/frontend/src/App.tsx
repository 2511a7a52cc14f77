import { useEffect, useState } from "react";
import { Navigate, Route, Routes } from "react-router-dom";
import { FullScreenSpinner } from "./components/FullScreenSpinner";
import { HomePage } from "./pages/HomePage";
import { LoginPage } from "./pages/LoginPage";
import { loadStartupState, type StartupState } from "./startup";

export default function App() {
  const [startup, setStartup] = useState<StartupState | null>(null);

  useEffect(() => {
    document.documentElement.dataset.appMounted = "1";
  }, []);

  useEffect(() => {
    let live = true;
    void loadStartupState().then((state) => {
      if (live) setStartup(state);
    });
    return () => {
      live = false;
    };
  }, []);

  if (!startup) return <FullScreenSpinner text="正在初始化…" />;

  return (
    <Routes>
      <Route path="/login" element={<LoginPage />} />
      <Route path="/" element={<HomePage session={startup.session} />} />
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}
