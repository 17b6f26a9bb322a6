// "首页": the node's dashboard. Polls while shown: the node status every 5 s, the statistics
// and earnings every 30 s, the machine metrics every 5 s; reads the catalog until it answers
// (useCatalogRetries).
import { useEffect } from "react";
import { useNodeStore } from "../../stores/node";
import { useEarningsStore } from "../../stores/earnings";
import { usePolling } from "../../hooks/usePolling";
import { useMachineMetricsPolling } from "../../hooks/useMachineMetrics";
import { ErrorBanner } from "../../ui/ErrorBanner";
import { loadFailureText } from "../../lib/refusal";
import { InstallBanner } from "../parts/InstallBanner";
import type { SectionProps } from "../types";
import { ModeSwitch } from "./ModeSwitch";
import { ModelsCard } from "./ModelsCard";
import { StartupCard } from "./StartupCard";
import { StatusCard } from "./StatusCard";
import { WorkDone } from "./WorkDone";
import { useCatalogRetries } from "./useCatalogRetries";

export const STATUS_POLL_MS = 5_000;
export const STATS_POLL_MS = 30_000;

// The earnings summary; a failed read keeps the previous value.
const readSummary = () => useEarningsStore.getState().readSummary().catch(() => {});

export default function HomeSection(_props: SectionProps) {
  useEffect(() => {
    void useNodeStore.getState().refreshProductDict().catch(() => {});
  }, []);
  useCatalogRetries();
  usePolling(() => useNodeStore.getState().refreshStatus(), STATUS_POLL_MS);
  usePolling(() => Promise.all([useNodeStore.getState().refreshInferenceStats(), readSummary()]), STATS_POLL_MS);
  useMachineMetricsPolling();

  const showStartup = useNodeStore(
    (s) => s.nodeId == null && (s.loadedEngines.length > 0 || Object.keys(s.pendingModels).length > 0 || !!s.registerError),
  );
  const error = useNodeStore((s) => (s.error === null ? null : loadFailureText(s.error, s.errorLoad, s.models)));

  return (
    <div className="mx-auto max-w-5xl p-8" data-section="home">
      <InstallBanner />
      <StatusCard />
      <ModelsCard />
      {showStartup && <StartupCard />}
      {error && (
        <ErrorBanner className="mt-4" onDismiss={() => useNodeStore.getState().clearError()}>
          {error}
        </ErrorBanner>
      )}
      <ModeSwitch />
      <WorkDone />
    </div>
  );
}
