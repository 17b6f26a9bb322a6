// Confirmations through the shell's native message dialog: true only when OK was chosen.
import { invoke } from "./bridge";

export async function confirmWarning(message: string, title: string): Promise<boolean> {
  try {
    return (await invoke("plugin:dialog|message", { message, title, kind: "warning", buttons: "OkCancel" })) === true;
  } catch {
    return false;
  }
}
