// Logging out from a section: sharing stops first, since the node link would otherwise go on
// serving the account that is being left. A failure to stop does not keep the user logged in.
import { useAuthStore } from "../../stores/auth";
import { useNodeStore } from "../../stores/node";

export async function stopSharingAndLogout(): Promise<void> {
  try {
    await useNodeStore.getState().stopNode();
  } catch {
    // going on to the logout
  }
  await useAuthStore.getState().logout();
}
