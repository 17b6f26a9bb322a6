// The catalog in its groups: running, refused (on disk, but its files refused: not loadable until
// they are mended), addable (by product, unknown products under "其他"), and the closed
// "不建议运行" group of the models the machine cannot run.
import type { ReactNode } from "react";
import type { CatalogModelInfo } from "../../native";
import { refusedOnDisk } from "../../lib/refusal";
import { useNodeStore } from "../../stores/node";

export function ModelGroups(props: {
  catalog: CatalogModelInfo[];
  card(m: CatalogModelInfo): ReactNode;
  unrecommendedOpen: boolean;
  toggleUnrecommended(): void;
}) {
  const { catalog, card, unrecommendedOpen } = props;
  const dict = useNodeStore((s) => s.productDict);
  const refused = catalog.filter(refusedOnDisk);
  const listed = catalog.filter((m) => !refusedOnDisk(m));
  const recommendable = listed.filter((m) => m.fit?.verdict !== "unloadable");
  const running = recommendable.filter((m) => m.loaded);
  const addable = recommendable.filter((m) => !m.loaded);
  const unrecommended = listed.filter((m) => m.fit?.verdict === "unloadable");
  const known = new Set(dict.map((p) => p.code));
  const addGroups = [
    ...dict.map((p) => ({ title: p.displayName, rows: addable.filter((m) => m.productCode === p.code) })),
    { title: "其他", rows: addable.filter((m) => !known.has(m.productCode)) },
  ].filter((g) => g.rows.length > 0);

  return (
    <div className="mt-4 space-y-4">
      {running.length > 0 && (
        <div>
          <p className="text-sm">
            <span className="text-[var(--success)]">●</span> 运行中 <b>{running.length}</b> 个
          </p>
          <div className="mt-2 space-y-2">{running.map(card)}</div>
        </div>
      )}
      {refused.length > 0 && (
        <div data-testid="refused-group">
          <p className="text-sm">
            <span className="text-[var(--danger)]">⚠</span> 文件被拒绝使用 <b>{refused.length}</b> 个
            <span className="text-xs text-[var(--text-sub)]"> · 按提示处理后才能加载</span>
          </p>
          <div className="mt-2 space-y-2">{refused.map(card)}</div>
        </div>
      )}
      {addGroups.length > 0 && (
        <div>
          <p className="text-sm">
            ○ 可加装 <b>{addable.length}</b> 个
          </p>
          {addGroups.map((g) => (
            <div key={g.title} className="mt-2">
              <p className="text-xs text-[var(--text-sub)]">
                {g.title} <b>{g.rows.length}</b> 个
              </p>
              <div className="mt-2 space-y-2">{g.rows.map(card)}</div>
            </div>
          ))}
        </div>
      )}
      {unrecommended.length > 0 && (
        <div>
          <button type="button" className="text-sm" onClick={props.toggleUnrecommended} aria-expanded={unrecommendedOpen}>
            <span className="inline-block transition-transform" style={{ transform: unrecommendedOpen ? "rotate(90deg)" : "none" }}>
              ▸
            </span>
            不建议运行 {unrecommended.length} 个
          </button>
          {unrecommendedOpen && <div className="mt-2 space-y-2">{unrecommended.map(card)}</div>}
        </div>
      )}
    </div>
  );
}
