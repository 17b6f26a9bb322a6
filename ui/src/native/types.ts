// Records exchanged with the native side, as it writes them (every key present, null for an
// absent optional value, unless noted).

export type WsStatus = "disconnected" | "connecting" | "connected";
export type ConcurrencyMode = "idle" | "full";
export type GpuBackend = "Metal" | "CudaV12" | "Vulkan" | "Cpu";

export interface ModelFileSpec {
  role: string;
  filename: string;
}

export interface DownloadFileArg {
  role: string;
  filename: string;
  downloadUrl: string;
}

export interface EngineRow {
  activeTasks: number;
  effectiveConcurrency: number;
  engineType: string;
  launchConcurrency: number;
  model: string;
  port: number;
}

export interface NodeStatus {
  active_tasks: number;
  effective_concurrency: number;
  external_load_paused: boolean;
  llama_status: "stopped" | "starting" | "ready" | "error";
  loaded_engines: EngineRow[];
  loaded_model: string | null;
  node_id: number | null;
  ws_status: WsStatus;
}

export interface GpuInfo {
  model: string;
  vramMb: number;
  vramAvailableMb: number;
  backend: GpuBackend;
  vendor: string;
  cudaVersion: string | null;
  driverVersion: string | null;
}

// The GPU figures are left out when the machine has none to report.
export interface MachineMetrics {
  gpuInfo: GpuInfo;
  vramUsedMb?: number;
  gpuUtil?: number;
  gpuTempC?: number;
  cpuUtil: number;
  memUsedMb: number;
  memTotalMb: number;
}

export interface PriceInfo {
  productCode: string;
  billingUnit: string;
  billingUnitDisplayName: string;
  inputPrice: number;
  outputPrice: number;
}

export interface CatalogFileInfo {
  role: string;
  filename: string;
  downloadUrl: string;
  sizeMb: number;
}

export interface ModelFitInfo {
  verdict: string;
  singleStreamTokS: number;
  reasonUser: string;
  reasonTech: string;
}

export interface CatalogModelInfo {
  name: string;
  description: string;
  productCode: string;
  engineType: string;
  files: CatalogFileInfo[];
  needsDownload: boolean;
  sizeMb: number;
  minVramMb: number | null;
  localExists: boolean;
  loaded: boolean;
  prices: PriceInfo[];
  fit: ModelFitInfo | null;
  // Why the model's files on disk are not used (its folder, or one of its files, is one someone
  // else could change).
  refused: string | null;
  // What is wrong with them, which says what mends it; null when not refused.
  refusedKind: RefusalKind | null;
}

// A refused model file: group or others can write it; a link to another user's file (or another
// user's link); another user's file; a folder someone else can change; anything else.
export type RefusalKind = "writable" | "link" | "owner" | "folder" | "other";

// A refused data folder as `get_data_folder_refusal` answers it: why, and what the user does
// about it, step by step, each with the command for a terminal where a command is offered, and
// what then takes the mend: a restart, or (another XDG_DATA_HOME) quitting and a new start.
export interface DataFolderRefusal {
  text: string;
  mends: FolderMend[];
  then: DataFolderThen;
}
export type DataFolderThen = "restart" | "quit";
export interface FolderMend {
  text: string;
  command: string | null;
}

// The catalog as `list_model_catalog` answers it: the rows, and how many rows the platform
// listed that the client left out for a value outside its bounds, with the first one's reason.
export interface CatalogAnswer {
  rows: CatalogModelInfo[];
  leftOut: number;
  leftOutReason: string | null;
}

export interface ModelInfo {
  name: string;
  sizeMb: number;
  loaded: boolean;
}

export interface ModelDownloadProgress {
  modelName: string;
  stage: string;
  percent: number | null;
  downloadedBytes: number;
  totalBytes: number;
  message: string | null;
  canResume: boolean;
  updatedAt: number;
}

export interface EngineStatus {
  engineType: string;
  displayName: string;
  installed: boolean;
  version: string | null;
  buildNo: number | null;
  latestVersion: string | null;
  latestBuildNo: number | null;
  path: string;
  autoManaged: boolean;
  running: boolean;
  // Why the engine's start would be refused (the text its load would fail with); null when not.
  refused: string | null;
}

export interface EnginePackageRecord {
  version: string;
  buildNo: number;
}

export interface Config {
  modelsDir: string;
  engineDir: string;
  llamaServerPath: string;
  concurrencyMode: string | null;
  engineBuildNo: number | null;
  engineVersion: string | null;
  enginePackages: Record<string, EnginePackageRecord> | null;
}

export interface UserInfo {
  userId: number;
  nickname: string | null;
  phone: string | null;
  phoneBound: boolean | null;
  wechatBound: boolean | null;
  wechatPayStatus: string | null;
  avatarUrl: string | null;
}

export interface ProductUsageStat {
  productCode: string;
  billingUnit: string | null;
  successCount: number;
  usage: number;
  earnings: number;
}

export interface InferenceStats {
  totalCount: number;
  products: ProductUsageStat[];
}

export interface NodeInfo {
  status: string;
  lastHeartbeatAt: string | null;
}

export interface EarningsSummary {
  currentEarnings: number;
  totalEarned: number;
  totalWithdrawn: number;
}

export interface WithdrawalItem {
  id: number;
  amount: string;
  status: string;
  transferNo: string | null;
  failReason: string | null;
  snapshotBalance: string | null;
  periodStart: string | null;
  periodEnd: string | null;
  withdrawnAt: string | null;
  createdAt: string;
}

export interface WithdrawalList {
  total: number;
  page: number;
  pageSize: number;
  items: WithdrawalItem[];
}

export interface FeedbackHistoryItem {
  content: string;
  productCode: string | null;
  clientVersion: string | null;
  createdAt: string;
}

export interface RemoteProductInfo {
  code: string;
  displayName: string;
}

export interface RemoteConfig {
  withdrawal: { minAmount: number; singleMaxAmount: number; dailyMaxAmount: number };
  heartbeat: { intervalSec: number; metricIntervalSec: number };
  inference: { totalSec: number };
  feedbackLogEnabled: boolean;
  products: RemoteProductInfo[];
}

export interface VersionPolicyResult {
  minVersion: string;
  latestVersion: string;
  mustUpdate: boolean;
  downloadUrl: string;
}

export interface WechatLoginStatus {
  status: string;
  token: string | null;
  refreshToken: string | null;
  errorKey: string | null;
}

// An application update as the self-update service describes it.
export interface AppUpdate {
  // The shell's handle of this update, passed back to install it.
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  // The release's notes, as the publisher wrote them (shown as text).
  body: string | null;
  // The package kind this copy installs: "deb" goes through the package manager, which asks for
  // the administrator's password; "bin" replaces the program file.
  bundleType: "bin" | "deb";
}

// The package a failed installation kept, checked, where the package manager can read it, with
// the one command that installs it by hand.
export interface KeptPackage {
  version: string;
  path: string;
  // null where the path holds a character that would make the command read otherwise on screen.
  command: string | null;
}

// "plugin:updater|state": the kept package, whether the program file was replaced under the
// running client (only a restart runs the new one), and whether the last installation was
// refused because the package offered is of the other kind than this copy installs (trying
// again is refused the same way), and whether a Debian copy can have no password prompt at all
// (the system's authorization program is missing: only the command installs the package; the
// installation refuses by the same judgement, and the prompt comes back once the program is there).
export interface UpdateState {
  keptPackage: KeptPackage | null;
  restartNeeded: boolean;
  otherKind: boolean;
  noPrompt: boolean;
}

// Download events of "plugin:updater|download_and_install", sent as the event
// "updater-download".
export type UpdaterDownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: Record<string, never> | null };

export interface MessageDialogOptions {
  message: string;
  title?: string;
  kind?: "info" | "warning" | "error";
  buttons?: "Ok" | "OkCancel";
  okLabel?: string;
  cancelLabel?: string;
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
}
