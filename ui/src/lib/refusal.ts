// A model whose files on disk the client refuses: it cannot be loaded until they are mended, and
// what mends them depends on what is wrong with them (the catalog row's refusedKind).
import type { CatalogModelInfo, RefusalKind } from "../native";

// On disk, not loaded, and refused: listed apart from the models that can be loaded, without 加载.
export function refusedOnDisk(row: CatalogModelInfo): boolean {
  return !row.loaded && row.localExists && row.refused != null;
}

const MENDS: Record<RefusalKind, string> = {
  writable: "把该文件改为只有自己可写（如 chmod go-w 该文件）",
  link: "删除这个符号链接，把模型文件本身放到模型目录中",
  owner: "把它换成属于自己的文件（复制一份替换它）",
  folder: "去掉所在目录同组和其他用户的写权限，或换一个模型目录",
  other: "把它换成模型文件本身（普通文件）",
};

// What the user does about it, ending with the models page's 刷新, which reads the files again
// (home points there).
export function refusalStep(kind: RefusalKind | null, onModelsPage: boolean): string {
  const mend = kind !== null && Object.hasOwn(MENDS, kind) ? MENDS[kind] : MENDS.other;
  return `处理方法：${mend}，然后${onModelsPage ? "" : "到「模型」页"}点击“刷新”`;
}

// A failed load of `model` as a banner shows it, followed through the catalog reads that come
// after it: once a read shows the model's files refused, the banner tells of that refusal, and
// it goes with the first read that shows them refused no more (mended, or gone).
export interface LoadFailure {
  model: string;
  text: string;
  // A read after the failure has shown the model's files refused.
  ofRefusal: boolean;
}

// The failure as the read of `rows` leaves it; null when it is to go.
export function followLoadFailure(f: LoadFailure, rows: readonly CatalogModelInfo[]): LoadFailure | null {
  const row = rows.find((m) => m.name === f.model);
  const refused = row !== undefined && row.localExists && row.refused != null;
  if (refused) return f.ofRefusal ? f : { ...f, ofRefusal: true };
  return f.ofRefusal ? null : f;
}

// The banner's text of a failed load: once the row of its model shows the refusal of its files
// that the failure told of (why, and what mends it), the banner names the model and points to the
// row rather than repeat the row's text beside it.
export function loadFailureText(error: string, failure: LoadFailure | null, rows: readonly CatalogModelInfo[]): string {
  if (failure === null || failure.text !== error || !failure.ofRefusal) return error;
  const row = rows.find((m) => m.name === failure.model);
  if (!row?.localExists || !row.refused || !error.includes(row.refused)) return error;
  return `模型 ${failure.model} 未能加载：它的文件被拒绝使用，原因和处理方法见模型列表中这个模型的说明`;
}
