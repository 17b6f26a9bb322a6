// Every command of the native table and every shell operation the page calls, with its
// arguments and its result. commands.json lists the same names and argument keys; the native
// side's tests hold that list against the real table, and the check at the end of this file
// holds it against this map.
import type commandList from "./commands.json";
import type {
  AppUpdate,
  CatalogAnswer,
  Config,
  DataFolderRefusal,
  DownloadFileArg,
  EarningsSummary,
  EngineStatus,
  FeedbackHistoryItem,
  GpuInfo,
  InferenceStats,
  MachineMetrics,
  MessageDialogOptions,
  ModelDownloadProgress,
  ModelFileSpec,
  ModelInfo,
  NodeInfo,
  NodeStatus,
  OpenDialogOptions,
  RemoteConfig,
  UpdateState,
  UserInfo,
  VersionPolicyResult,
  WechatLoginStatus,
  WithdrawalList,
} from "./types";

type NoArgs = Record<never, never>;
interface Cmd<A, R> {
  args: A;
  result: R;
}

export interface NativeCommands {
  load_model: Cmd<{ modelName: string; modelFiles: ModelFileSpec[]; engineType: string }, null>;
  unload_model: Cmd<{ modelName: string }, null>;
  retry_register: Cmd<NoArgs, null>;
  stop_node: Cmd<NoArgs, null>;
  get_node_status: Cmd<NoArgs, NodeStatus>;
  get_concurrency_mode: Cmd<NoArgs, string>;
  switch_concurrency_mode_cmd: Cmd<{ mode: string }, null>;
  open_log_dir: Cmd<NoArgs, null>;
  get_feedback_history: Cmd<NoArgs, FeedbackHistoryItem[]>;
  submit_feedback: Cmd<{ content: string }, null>;
  get_version_policy: Cmd<NoArgs, VersionPolicyResult>;
  update_engine: Cmd<{ engineType: string }, null>;
  delete_engine: Cmd<{ engineType: string }, null>;
  get_engine_statuses: Cmd<NoArgs, EngineStatus[]>;
  check_engine_update: Cmd<NoArgs, null>;
  download_engine: Cmd<{ engineType: string }, string>;
  get_machine_metrics: Cmd<NoArgs, MachineMetrics>;
  detect_gpu: Cmd<NoArgs, GpuInfo>;
  get_user_info: Cmd<NoArgs, UserInfo>;
  // The account's avatar as a `data:` URL the client fetched (the page never loads the address).
  get_avatar: Cmd<{ url: string }, string>;
  get_inference_stats: Cmd<NoArgs, InferenceStats>;
  is_feedback_log_enabled: Cmd<NoArgs, boolean>;
  get_remote_config: Cmd<NoArgs, RemoteConfig>;
  get_node_info: Cmd<NoArgs, NodeInfo>;
  withdraw: Cmd<{ amount: string }, number>;
  get_withdrawals: Cmd<{ page?: number | null }, WithdrawalList>;
  get_earnings_summary: Cmd<NoArgs, EarningsSummary>;
  get_app_version: Cmd<NoArgs, string>;
  save_config_cmd: Cmd<{ modelsDir: string; engineDir: string }, null>;
  get_default_paths: Cmd<NoArgs, Config>;
  get_config: Cmd<NoArgs, Config>;
  // Why the data folder cannot be used (which folder, why, what to do), or null when it can.
  get_data_folder_refusal: Cmd<NoArgs, DataFolderRefusal | null>;
  delete_local_model: Cmd<{ modelName: string; files: string[] }, null>;
  get_model_download_state: Cmd<{ modelName?: string | null }, ModelDownloadProgress[]>;
  cancel_model_download: Cmd<{ modelName: string }, null>;
  resume_model_download: Cmd<{ modelName: string }, string>;
  pause_model_download: Cmd<{ modelName: string }, null>;
  download_model: Cmd<{ modelName: string; files: DownloadFileArg[]; engineType?: string | null }, string>;
  list_model_catalog: Cmd<NoArgs, CatalogAnswer>;
  list_models: Cmd<NoArgs, ModelInfo[]>;
  login_with_wechat: Cmd<{ token: string; refreshToken?: string }, null>;
  wechat_pay_unbind: Cmd<NoArgs, null>;
  wechat_unbind: Cmd<NoArgs, null>;
  wechat_pay_bind_url: Cmd<{ role: string }, string>;
  wechat_bind_url: Cmd<{ role: string }, string>;
  wechat_login_status: Cmd<{ state: string }, WechatLoginStatus>;
  wechat_authorize: Cmd<{ role: string }, string>;
  bind_phone: Cmd<{ phone: string; code: string }, null>;
  refresh_access: Cmd<NoArgs, null>;
  is_logged_in: Cmd<NoArgs, boolean>;
  logout: Cmd<NoArgs, null>;
  login: Cmd<{ phone: string; code: string }, null>;
  send_sms: Cmd<{ phone: string }, null>;
}

// The shell's own services the page uses.
export interface ShellOperations {
  "plugin:dialog|message": Cmd<MessageDialogOptions, boolean>;
  "plugin:dialog|open": Cmd<OpenDialogOptions, string | string[] | null>;
  "plugin:opener|open_url": Cmd<{ url: string }, null>;
  "plugin:deep-link|get_current": Cmd<NoArgs, string[] | null>;
  "plugin:process|restart": Cmd<NoArgs, null>;
  "plugin:process|exit": Cmd<NoArgs, null>;
  "plugin:window|hide": Cmd<NoArgs, null>;
  "plugin:updater|check": Cmd<NoArgs, AppUpdate | null>;
  "plugin:updater|download_and_install": Cmd<{ rid: number }, null>;
  "plugin:updater|cancel": Cmd<{ rid: number }, null>;
  "plugin:updater|state": Cmd<NoArgs, UpdateState>;
  "plugin:updater|install_kept": Cmd<NoArgs, null>;
  "plugin:clipboard-manager|write_text": Cmd<{ text: string }, null>;
}

export type Commands = NativeCommands & ShellOperations;
export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]["args"];
export type ResultOf<K extends CommandName> = Commands[K]["result"];

// --- The map above against commands.json: same names, same argument keys. -------------------
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
type Listed = typeof commandList;
type Agreement = {
  [K in keyof NativeCommands | keyof Listed]: K extends keyof NativeCommands
    ? K extends keyof Listed
      ? Same<keyof NativeCommands[K]["args"], keyof Listed[K]>
      : "missing from commands.json"
    : "missing from NativeCommands";
};
type AllAgree<T extends { [K in keyof T]: true }> = T;
// tsc names the command whose entry is not `true` when the two disagree.
export type CommandListAgrees = AllAgree<Agreement>;
