// The app root: chooses the refused data folder's screen, the login page, the forced-update
// screen or the main layout.
import { useEffect } from "react";
import { useAuthStore } from "../stores/auth";
import { useShellStore } from "../stores/shell";
import { useUpdateWatch } from "../stores/update";
import { startPage } from "./start";
import { LoginPage } from "./LoginPage";
import { DataFolderScreen } from "./DataFolderScreen";
import { ForcedUpdateScreen } from "./ForcedUpdateScreen";
import { MainLayout } from "./MainLayout";
import { Logo } from "../ui/Logo";

// Until the saved login and the data folder are known: the product mark alone, nothing to type into.
function StartupMark() {
  return (
    <div className="flex h-screen items-center justify-center bg-[var(--bg)]" aria-busy="true" data-testid="startup-mark">
      <Logo size={56} />
    </div>
  );
}

export function App() {
  useEffect(() => {
    void startPage();
  }, []);
  const loggedIn = useAuthStore((s) => s.loggedIn);
  const sessionKnown = useAuthStore((s) => s.sessionKnown);
  const forcedUpdate = useShellStore((s) => s.forcedUpdate);
  const dataFolderRefusal = useShellStore((s) => s.dataFolderRefusal);
  const dataFolderWaived = useShellStore((s) => s.dataFolderWaived);
  const dataFolderMends = useShellStore((s) => s.dataFolderMends);
  // Whatever screen is open, the update's state is watched while an update is known.
  useUpdateWatch(loggedIn, forcedUpdate !== null);
  if (dataFolderRefusal === undefined) return <StartupMark />;
  if (typeof dataFolderRefusal === "string" && !dataFolderWaived)
    return <DataFolderScreen refusal={dataFolderRefusal} mends={dataFolderMends} />;
  if (!loggedIn) return sessionKnown ? <LoginPage /> : <StartupMark />;
  if (forcedUpdate) return <ForcedUpdateScreen update={forcedUpdate} />;
  return <MainLayout />;
}
