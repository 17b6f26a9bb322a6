// One catalog row of the models page: name, description, prices, status lines, the badge and
// the buttons of its state, and the progress box of its download. Watches its own download
// state, so a progress event renders this card only.
import { useCallback, useSyncExternalStore } from "react";
import type { CatalogModelInfo, ModelDownloadProgress } from "../../native";
import { useNodeStore } from "../../stores/node";
import type { PendingAction } from "../../stores/node";
import { cardButtons, cardFlags, modelBadge, priceLine, progressColour, progressFootnote, progressLabel } from "./rules";
import type { CardFlags } from "./rules";
import { gib } from "../../lib/home";
import { clampPercent } from "../../lib/format";
import { ForecastLine, ProbeStatusLine, RefusedLines, UnloadableReason, fitBorder } from "../parts/ModelLines";
import type { DownloadStates } from "./DownloadStates";
import type { Busy } from "./useModelActions";

export interface CardActions {
  download(row: CatalogModelInfo): Promise<void>;
  resume(name: string): Promise<void>;
  pause(name: string): void;
  cancel(name: string, cleanup: boolean): Promise<void>;
  remove(row: CatalogModelInfo): Promise<void>;
  load(name: string): Promise<void>;
  unload(name: string): Promise<void>;
}

export function ModelCard(props: {
  row: CatalogModelInfo;
  states: DownloadStates;
  starting: boolean;
  busy: Busy | null;
  pending: PendingAction | undefined;
  loadedRows: CatalogModelInfo[];
  actions: CardActions;
}) {
  const { row, states, starting } = props;
  const name = row.name;
  const state = useSyncExternalStore(
    useCallback((fn: () => void) => states.watch(name, fn), [states, name]),
    () => states.get(name),
  );
  const flags = cardFlags(state, starting);
  const badge = modelBadge(row, flags);
  const sizeNote = row.needsDownload ? `（${(row.sizeMb / 1024).toFixed(1)} G）` : "";
  const metricsKnown = useNodeStore((s) => s.machineMetrics !== null);

  return (
    <div className={`card p-4 ${fitBorder(row)}`} data-testid={`model-${row.name}`}>
      <div className="flex items-start gap-4">
        <div className="min-w-0 flex-1">
          <div className="flex min-w-0 items-center gap-2">
            <span className="min-w-0 truncate font-medium" title={row.name}>
              {row.name}
            </span>
            {!row.fit && <span className="badge badge-muted shrink-0">未检测</span>}
          </div>
          <div className="mt-1 truncate text-xs text-[var(--text-sub)]" title={row.description + sizeNote}>
            {row.description}
          </div>
          <PriceLine row={row} />
          <RefusedLines row={row} onModelsPage />
          <ProbeStatusLine model={row.name} running={row.loaded} />
          <UnloadableReason row={row} />
          {!row.loaded && metricsKnown && <ForecastLine row={row} loadedRows={props.loadedRows} />}
        </div>
        <div className="flex shrink-0 items-center gap-2">
          <span className={`badge ${badge.className}`}>{badge.text}</span>
          <CardButtons {...props} flags={flags} />
        </div>
      </div>
      {state && <DownloadBox row={row} state={state} />}
    </div>
  );
}

function PriceLine({ row }: { row: CatalogModelInfo }) {
  const prices = priceLine(row.prices);
  if (!prices) return null;
  return (
    <p className="mt-1 text-xs text-[var(--text-sub)]" data-testid="price-line">
      {prices.token ? (
        <>
          收益单价：输入 ¥<b>{prices.input}</b> / 输出 ¥<b>{prices.output}</b> {prices.unit}
        </>
      ) : (
        <>
          收益单价：¥<b>{prices.input}</b> {prices.unit}
        </>
      )}
      {row.minVramMb != null && (
        <>
          {" "}需 <b>{gib(row.minVramMb)}</b> 显存
        </>
      )}
    </p>
  );
}

function CardButtons(props: {
  row: CatalogModelInfo;
  flags: CardFlags;
  starting: boolean;
  busy: Busy | null;
  pending: PendingAction | undefined;
  actions: CardActions;
}) {
  const { row, flags, starting, busy, pending, actions } = props;
  const buttons = cardButtons(row, flags);
  const busyHere = busy?.name === row.name;
  switch (buttons) {
    case "downloading":
      return (
        <>
          <button type="button" className="btn btn-secondary" disabled={busyHere} onClick={() => actions.pause(row.name)}>
            {busyHere && busy?.kind === "pause" ? "处理中..." : "暂停"}
          </button>
          <button type="button" className="btn btn-danger" disabled={busyHere} onClick={() => void actions.cancel(row.name, false)}>
            取消
          </button>
        </>
      );
    case "resumable":
      return (
        <>
          <button type="button" className="btn btn-primary" onClick={() => void actions.resume(row.name)}>
            {flags.failed ? "重试" : "继续"}
          </button>
          <button type="button" className="btn btn-danger" disabled={busyHere} onClick={() => void actions.cancel(row.name, flags.failed)}>
            {busyHere && busy?.kind === "cancel" ? "处理中..." : "清理"}
          </button>
        </>
      );
    case "fetch":
      return (
        <button type="button" className="btn btn-primary" disabled={starting} onClick={() => void actions.download(row)}>
          {starting ? "准备中..." : row.needsDownload ? "下载" : "安装引擎"}
        </button>
      );
    case "load":
    case "refused":
      return (
        <>
          {pending ? (
            <PendingButton pending={pending} />
          ) : (
            buttons === "load" && (
              <button type="button" className="btn btn-primary" onClick={() => void actions.load(row.name)}>
                加载
              </button>
            )
          )}
          {row.needsDownload && (
            <button type="button" className="btn btn-danger" disabled={busyHere} onClick={() => void actions.remove(row)}>
              {busyHere && busy?.kind === "delete" ? "处理中..." : "删除"}
            </button>
          )}
        </>
      );
    case "unload":
      return pending ? (
        <PendingButton pending={pending} />
      ) : (
        <button type="button" className="btn btn-secondary" onClick={() => void actions.unload(row.name)}>
          卸载
        </button>
      );
    default:
      return null;
  }
}

// A load or unload under way says which, whichever group the row shows in meanwhile (an unload
// moves the row out of the loaded ones before its own reads are done).
function PendingButton({ pending }: { pending: PendingAction }) {
  const unloading = pending === "unloading";
  return (
    <button type="button" className={unloading ? "btn btn-secondary" : "btn btn-primary"} disabled>
      {unloading ? "卸载中..." : "加载中..."}
    </button>
  );
}

function DownloadBox({ row, state }: { row: CatalogModelInfo; state: ModelDownloadProgress }) {
  return (
    <div className="sunken mt-3 p-3 text-xs" data-testid="download-box">
      <div className="flex justify-between">
        <span>{progressLabel(state.stage)}</span>
        <span className="font-mono">{state.percent == null ? "计算中" : `${state.percent}%`}</span>
      </div>
      <div className="mt-2 h-1.5 overflow-hidden rounded-full bg-[#ffffff14]">
        <div
          className="h-full"
          data-testid="download-bar"
          style={{ width: `${state.percent == null ? 35 : clampPercent(state.percent)}%`, background: progressColour(state.stage) }}
        />
      </div>
      <p className="mt-1 font-mono text-[var(--text-muted)]">{progressFootnote(row, state)}</p>
    </div>
  );
}
