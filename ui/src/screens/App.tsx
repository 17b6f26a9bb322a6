// The app root: chooses the login page, the forced-update screen or the main layout.
import { useEffect } from "react";
import { useAuthStore } from "../stores/auth";
import { useShellStore } from "../stores/shell";
import { startPage } from "./start";
import { LoginPage } from "./LoginPage";
import { ForcedUpdateScreen } from "./ForcedUpdateScreen";
import { MainLayout } from "./MainLayout";

export function App() {
  useEffect(() => {
    void startPage();
  }, []);
  const loggedIn = useAuthStore((s) => s.loggedIn);
  const forcedUpdate = useShellStore((s) => s.forcedUpdate);
  if (!loggedIn) return <LoginPage />;
  if (forcedUpdate) return <ForcedUpdateScreen update={forcedUpdate} />;
  return <MainLayout />;
}
