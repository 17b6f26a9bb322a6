// The home page's models card: the downloaded models, running first, then those whose files are
// refused (why, and what mends them, without 加载), then those waiting by product, each with its
// load, unload, concurrency and status lines.
import { useMemo } from "react";
import type { CatalogModelInfo } from "../../native";
import { useNodeStore } from "../../stores/node";
import { clampPercent } from "../../lib/format";
import { gib, groupByProduct } from "../../lib/home";
import { refusedOnDisk } from "../../lib/refusal";
import { ForecastLine, ProbeStatusLine, RefusedLines, UnloadableReason, fitBorder } from "../parts/ModelLines";

export function ModelsCard() {
  const catalogRead = useNodeStore((s) => s.catalogRead);
  const catalogError = useNodeStore((s) => s.catalogError);
  if (!catalogRead) return <UnreadModelsCard error={catalogError} />;
  return <ReadModelsCard />;
}

// Before the catalog has answered: which models this machine holds is not known yet, and the
// card says so (with the failure of the last read) rather than "none".
function UnreadModelsCard({ error }: { error: string | null }) {
  return (
    <div className="card mt-4 p-5" data-testid="models-card">
      <p className="text-sm">
        模型 <b>—</b> 个 · 可同时加载多个，内存/显存足够即可
      </p>
      {error == null ? (
        <p className="mt-3 text-sm text-[var(--text-sub)]" data-testid="catalog-unread">
          正在读取模型列表…
        </p>
      ) : (
        <div className="mt-3 text-sm" data-testid="catalog-unread">
          <p>暂时无法读取模型列表，将自动重试</p>
          <p className="mt-1 text-xs text-[var(--text-sub)] wrap-anywhere">{error}</p>
        </div>
      )}
    </div>
  );
}

function ReadModelsCard() {
  const models = useNodeStore((s) => s.models);
  const engines = useNodeStore((s) => s.loadedEngines);
  const dict = useNodeStore((s) => s.productDict);
  const { local, running, refused, waitingGroups, waitingCount, loadedRows } = useMemo(() => {
    const local = models.filter((m) => m.localExists);
    const names = new Set(engines.map((e) => e.model));
    const running = local.filter((m) => names.has(m.name));
    const refused = local.filter((m) => !names.has(m.name) && refusedOnDisk(m));
    const waiting = local.filter((m) => !names.has(m.name) && !refusedOnDisk(m));
    return {
      local,
      running,
      refused,
      waitingGroups: groupByProduct(waiting, dict),
      waitingCount: waiting.length,
      loadedRows: models.filter((m) => names.has(m.name)),
    };
  }, [models, engines, dict]);

  return (
    <div className="card mt-4 p-5" data-testid="models-card">
      <p className="text-sm">
        模型 <b>{local.length}</b> 个 · 可同时加载多个，内存/显存足够即可
      </p>
      {local.length === 0 ? (
        <p className="mt-3 text-sm text-[var(--text-sub)]">未找到已下载的模型 — 请前往「模型」页面下载模型</p>
      ) : (
        <div className="mt-3 max-h-[520px] space-y-2 overflow-y-auto">
          {running.length > 0 && (
            <>
              <p className="text-xs">
                <span className="text-[var(--success)]">●</span> 运行中 <b>{running.length}</b> 个
              </p>
              {running.map((m) => (
                <HomeModelRow key={m.name} row={m} running loadedRows={loadedRows} />
              ))}
            </>
          )}
          {refused.length > 0 && (
            <div data-testid="home-refused-group">
              <p className="text-xs">
                <span className="text-[var(--danger)]">⚠</span> 文件被拒绝使用 <b>{refused.length}</b> 个
              </p>
              {refused.map((m) => (
                <HomeModelRow key={m.name} row={m} running={false} loadedRows={loadedRows} />
              ))}
            </div>
          )}
          {waitingCount > 0 && (
            <>
              <p className="text-xs">
                ○ 待加载 <b>{waitingCount}</b> 个
              </p>
              {waitingGroups.map((g) => (
                <div key={g.title}>
                  <p className="mt-2 text-xs text-[var(--text-sub)]">
                    {g.title} <b>{g.rows.length}</b> 个
                  </p>
                  {g.rows.map((m) => (
                    <HomeModelRow key={m.name} row={m} running={false} loadedRows={loadedRows} />
                  ))}
                </div>
              ))}
            </>
          )}
        </div>
      )}
    </div>
  );
}

function HomeModelRow({ row, running, loadedRows }: { row: CatalogModelInfo; running: boolean; loadedRows: CatalogModelInfo[] }) {
  const engine = useNodeStore((s) => s.loadedEngines.find((e) => e.model === row.name));
  const pending = useNodeStore((s) => (Object.hasOwn(s.pendingModels, row.name) ? s.pendingModels[row.name] : undefined));
  // A load or unload under way keeps its button, whichever group the row shows in meanwhile.
  const unloadButton = pending ? pending === "unloading" : running;
  // Refused files: nothing to load until they are mended.
  const loadButton = !unloadButton && (!!pending || !refusedOnDisk(row));

  function load() {
    const st = useNodeStore.getState();
    const current = st.models.find((m) => m.name === row.name);
    if (!current) return;
    if (!st.ensureEngineReady(current.engineType)) return;
    st.loadModel(current.name, current.files, current.engineType).catch(() => {});
  }

  return (
    <div className={`sunken mt-2 p-3 ${fitBorder(row)}`} data-testid="home-model-row">
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-medium" title={row.name}>
            {row.name}
          </div>
          <div className="truncate text-xs text-[var(--text-sub)]" title={row.description}>
            {row.description}
          </div>
        </div>
        {engine && (
          <div className="flex items-center gap-2">
            <div className="h-1.5 w-24 min-w-24 overflow-hidden rounded-full bg-[#ffffff14]">
              <div
                className="h-full bg-[image:var(--accent-grad)]"
                style={{
                  width: `${clampPercent(engine.effectiveConcurrency > 0 ? (engine.activeTasks / engine.effectiveConcurrency) * 100 : 0)}%`,
                }}
              />
            </div>
            <span className="font-mono text-xs">
              {engine.activeTasks}/{engine.effectiveConcurrency} 路
            </span>
          </div>
        )}
        {unloadButton ? (
          <button
            type="button"
            className="btn btn-secondary"
            disabled={!!pending}
            onClick={() => void useNodeStore.getState().unloadModel(row.name).catch(() => {})}
          >
            {pending ? "卸载中…" : "卸载"}
          </button>
        ) : (
          loadButton && (
            <button type="button" className="btn btn-primary" disabled={!!pending} onClick={load}>
              {pending ? "加载中…" : "加载"}
            </button>
          )
        )}
      </div>
      {row.minVramMb != null && (
        <p className="mt-1 text-xs text-[var(--text-sub)]">
          加载需占用 <b>{gib(row.minVramMb)}</b> 显存
        </p>
      )}
      <RefusedLines row={row} onModelsPage={false} />
      <ProbeStatusLine model={row.name} running={running} />
      <UnloadableReason row={row} />
      {!running && !refusedOnDisk(row) && <ForecastLine row={row} loadedRows={loadedRows} />}
    </div>
  );
}
