// The client's own process, through the shell.
import { invoke } from "./bridge";

// Ends the client. An exit asked while the window shows only hides it (as closing it does, the
// tray keeping the client), so the window is hidden first.
export async function quitApp(): Promise<void> {
  await invoke("plugin:window|hide");
  await invoke("plugin:process|exit");
}
