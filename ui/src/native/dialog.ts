// Confirmations through the shell's native message dialog: true only when OK was chosen.
import { invoke } from "./bridge";

export async function confirmWarning(message: string, title: string): Promise<boolean> {
  try {
    return (await invoke("plugin:dialog|message", { message, title, kind: "warning", buttons: "OkCancel" })) === true;
  } catch {
    return false;
  }
}

// A folder chosen in the shell's folder dialog; null when none was (cancelled, or the dialog failed).
export async function pickDirectory(title: string): Promise<string | null> {
  try {
    const chosen = await invoke("plugin:dialog|open", { directory: true, multiple: false, title });
    const dir = Array.isArray(chosen) ? chosen[0] : chosen;
    return dir || null;
  } catch {
    return null;
  }
}
