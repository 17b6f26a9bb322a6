import { useShellStore } from "../stores/shell";
import { shownSection, useOfferedSections } from "./sections";
import { DataFolderStrip } from "./DataFolderScreen";
import { Sidebar } from "./Sidebar";
import { EngineNotice } from "./EngineNotice";
import { UpdateDialog } from "./UpdateDialog";

export function MainLayout() {
  const section = useShellStore((s) => s.section);
  const navigate = useShellStore((s) => s.navigate);
  const offered = useOfferedSections();
  const shown = shownSection(offered, section);
  const Page = shown.page;
  return (
    <div className="flex h-screen overflow-hidden">
      <Sidebar />
      <div className="relative min-w-0 flex-1 overflow-hidden">
        <div className="pointer-events-none absolute inset-0 overflow-hidden">
          <div className="bg-orb bg-orb-one" />
          <div className="bg-orb bg-orb-two" />
        </div>
        <main className="absolute inset-0 overflow-x-hidden overflow-y-auto">
          <DataFolderStrip />
          <EngineNotice />
          <div className="relative">
            <Page key={shown.id} navigate={navigate} />
          </div>
        </main>
      </div>
      <UpdateDialog />
    </div>
  );
}
