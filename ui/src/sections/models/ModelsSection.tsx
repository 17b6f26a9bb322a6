// "模型": the platform's catalog for this machine, the models directory, downloads with pause,
// resume, cancel and clean-up, engine installs of engine-only models, deletion, load and unload.
import { useCallback, useEffect, useState } from "react";
import type { CatalogModelInfo } from "../../native";
import { useNodeStore } from "../../stores/node";
import type { NodeData } from "../../stores/node";
import { useConfigStore } from "../../stores/config";
import { useMachineMetricsPolling } from "../../hooks/useMachineMetrics";
import { useMounted } from "../../hooks/useMounted";
import { loadFailureText } from "../../lib/refusal";
import { ErrorBanner } from "../../ui/ErrorBanner";
import { InstallBanner } from "../parts/InstallBanner";
import type { SectionProps } from "../types";
import { ModelCard } from "./ModelCard";
import { ModelGroups } from "./ModelGroups";
import { ModelsDirCard } from "./ModelsDirCard";
import { useCatalog, useCatalogRereads } from "./useCatalog";
import { useModelActions } from "./useModelActions";
import { useModelDownloads } from "./useModelDownloads";
import { useErrorStrip } from "./useErrorStrip";

export { PROGRESS_GONE_MS } from "./useModelDownloads";
export { DIR_LOCKED_TEXT } from "./ModelsDirCard";

export default function ModelsSection(_props: SectionProps) {
  const mounted = useMounted();
  const strip = useErrorStrip();
  const { show: setError, dropOfDownload } = strip;
  const [loading, setLoading] = useState(false);
  const [unrecommendedOpen, setUnrecommendedOpen] = useState(false);
  const pendingModels = useNodeStore((s) => s.pendingModels);
  const leftOut = useNodeStore((s) => s.catalogLeftOut);
  useMachineMetricsPolling();

  useEffect(() => {
    useConfigStore.getState().readConfig().catch(() => {});
    const st = useNodeStore.getState();
    void st.refreshEngineStatuses();
    void st.refreshProductDict().catch(() => {});
  }, []);

  const reads = useCatalog(mounted, setError);
  const { catalog, readCatalog } = reads;
  const downloads = useModelDownloads(mounted, strip, readCatalog);
  useCatalogRereads(reads, downloads.readStates);
  const { readStates } = downloads;
  // A new folder: what failed to download into the old one is not the new one's failure.
  const rereadFolder = useCallback(async () => {
    dropOfDownload();
    await Promise.all([readCatalog(), readStates()]);
  }, [dropOfDownload, readCatalog, readStates]);
  const actions = useModelActions(mounted, strip, readCatalog);

  const refresh = async () => {
    setLoading(true);
    await readCatalog();
    if (mounted.current) setLoading(false);
  };

  const loadedRows = catalog.filter((m) => m.loaded);
  const card = (m: CatalogModelInfo) => (
    <ModelCard
      key={m.name}
      row={m}
      states={downloads.states}
      starting={downloads.starting.has(m.name)}
      busy={actions.busy}
      pending={Object.hasOwn(pendingModels, m.name) ? pendingModels[m.name] : undefined}
      loadedRows={loadedRows}
      actions={{ download: downloads.download, resume: downloads.resume, ...actions }}
    />
  );

  return (
    <div className="mx-auto max-w-5xl p-8" data-section="models">
      <div className="flex items-center justify-between">
        <h1 className="font-display text-2xl font-semibold">模型</h1>
        <button type="button" className="btn btn-secondary" onClick={() => void refresh()}>
          刷新
        </button>
      </div>
      <div className="mt-4">
        <InstallBanner />
      </div>
      <ModelsDirCard locked={downloads.dirLocked} reread={rereadFolder} />
      {strip.text && (
        <ErrorBanner className="mt-3" onDismiss={() => setError(null)}>
          {strip.text}
        </ErrorBanner>
      )}
      <ModelFailureBanner />
      {loading ? (
        <div className="card mt-4 p-6 text-sm text-[var(--text-sub)]">加载中...</div>
      ) : catalog.length === 0 ? (
        <EmptyCatalog readError={reads.readError} leftOut={leftOut} />
      ) : (
        <>
          {leftOut.count > 0 && <LeftOutNote leftOut={leftOut} />}
          <ModelGroups
            catalog={catalog}
            card={card}
            unrecommendedOpen={unrecommendedOpen}
            toggleUnrecommended={() => setUnrecommendedOpen((o) => !o)}
          />
        </>
      )}
    </div>
  );
}

// A model's failed load, or its engine that ended, as 首页 shows it (the node store's banner, which
// goes with the catalog read that finds its files' refusal mended): one banner for both pages.
function ModelFailureBanner() {
  const failure = useNodeStore((s) =>
    s.errorLoad !== null && s.error === s.errorLoad.text ? loadFailureText(s.error, s.errorLoad, s.models) : null,
  );
  if (failure === null) return null;
  return (
    <ErrorBanner className="mt-3" onDismiss={() => useNodeStore.getState().clearError()}>
      {failure}
    </ErrorBanner>
  );
}

type LeftOut = NodeData["catalogLeftOut"];

// The rows of the platform's catalog that the client left out, how many and why the first was.
function LeftOutNote({ leftOut, className = "mt-4" }: { leftOut: LeftOut; className?: string }) {
  return (
    <div className={`${className} text-xs text-[var(--warning)]`} data-testid="catalog-left-out">
      <p>平台模型目录中有 {leftOut.count} 个模型超出客户端的限制，未显示</p>
      {leftOut.reason && <p className="mt-1 text-[var(--text-sub)] wrap-anywhere">{leftOut.reason}</p>}
    </div>
  );
}

// The page's list is empty: because its read failed (with the reason), because every row the
// platform listed was left out (how many, and why), or because it listed nothing for this machine.
function EmptyCatalog({ readError, leftOut }: { readError: string | null; leftOut: LeftOut }) {
  return (
    <div className="card mt-4 p-6 text-sm" data-testid="empty-catalog">
      {readError !== null ? (
        <>
          模型目录读取失败，可点击“刷新”重试
          <p className="mt-1 text-xs text-[var(--text-sub)] wrap-anywhere">{readError}</p>
        </>
      ) : leftOut.count > 0 ? (
        <LeftOutNote leftOut={leftOut} className="" />
      ) : (
        <>
          暂无可用模型目录
          <br />
          <span className="text-xs text-[var(--text-muted)]">请检查平台 HTTP 地址配置或稍后重试</span>
        </>
      )}
    </div>
  );
}
