// The client's own process, through the shell.
import { invoke } from "./bridge";

// Ends the client, as the tray's 退出 does once the page has stopped what it runs.
export async function quitApp(): Promise<void> {
  await invoke("plugin:process|exit");
}
