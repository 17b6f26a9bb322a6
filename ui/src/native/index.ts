export { invoke, listen, errorText, BRIDGE_MISSING } from "./bridge";
export type { OrvantaBridge, BridgeEvent, Unlisten } from "./bridge";
export type { Commands, NativeCommands, ShellOperations, CommandName, ArgsOf, ResultOf } from "./commands";
export type * from "./events";
export type * from "./types";
export {
  cancelUpdate,
  checkForUpdate,
  installUpdate,
  installKeptUpdate,
  installLatestUpdate,
  NO_UPDATE_TEXT,
  readUpdateState,
  restartApp,
  UPDATE_CANCELLED_TEXT,
} from "./updater";
export type { UpdateProgress } from "./updater";
export { confirmWarning, pickDirectory } from "./dialog";
export { copyText } from "./clipboard";
export { quitApp } from "./process";
export { subscribe } from "./subscribe";
// The failure texts the page shows as no failure (the native tests hold the C++ side to them).
export { default as silentFailures } from "./silentFailures.json";
// The page's label of each engine type (the native tests hold its keys to the engine table).
export { default as engineLabels } from "./engineLabels.json";
// The engine types run per request, whose readiness is their self-probe (the native tests hold
// it to the engine table's residency).
export { default as perRequestEngines } from "./perRequestEngines.json";
