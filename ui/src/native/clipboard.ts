// The desktop's clipboard, through the shell: the page's own clipboard may not be open to it.
import { invoke } from "./bridge";

export async function copyText(text: string): Promise<void> {
  await invoke("plugin:clipboard-manager|write_text", { text });
}
