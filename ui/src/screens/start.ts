// What the app root does once per page: ask for the login, wire the platform events, listen to
// the page-wide events, digest the launch's deep link, and run the work of each login.
import { errorText, invoke, listen } from "../native";
import { useAuthStore } from "../stores/auth";
import { resetEarningsStore } from "../stores/earnings";
import { dropAccountNodeData, useNodeStore, wireNodeEvents } from "../stores/node";
import { closeSession } from "../stores/session";
import { useShellStore } from "../stores/shell";
import { UPDATE_CHECK_INTERVAL_MS, useUpdateStore } from "../stores/update";

export const AUTH_EXPIRED_TEXT = "登录已过期，请重新登录";

let started: Promise<void> | null = null;
let cleanups: (() => void)[] = [];
let checkTimer: ReturnType<typeof setInterval> | undefined;

export function startPage(): Promise<void> {
  if (!started) started = start();
  return started;
}

// Each rising edge of the login, without waiting for one another.
function onLoggedIn(): void {
  void useAuthStore.getState().fetchProfile();
  invoke("get_version_policy").then(
    (policy) => {
      if (policy?.mustUpdate) {
        useShellStore.getState().setForcedUpdate({
          latestVersion: policy.latestVersion,
          downloadUrl: policy.downloadUrl,
        });
      }
    },
    (e) => console.warn("版本策略检查失败，fail-open 放行", e),
  );
  // Engines are installed in the data folder: none is upgraded while it is refused.
  if (!dataFolderRefused()) invoke("check_engine_update").catch((e) => console.warn("引擎升级检查失败", e));
  const update = useUpdateStore.getState();
  void update.runCheck();
  clearInterval(checkTimer);
  checkTimer = setInterval(() => void useUpdateStore.getState().runCheck(), UPDATE_CHECK_INTERVAL_MS);
}

// The page forgets the account that has left: its profile (with the bindings), its earnings and
// statistics, and its node record, so that the next account's pages show "—" until their own
// reads answer; and a read the old session started stores nothing when it answers later. The
// sections' own records (withdrawals, feedback history) go with the main layout at the logout.
function endAccountSession(): void {
  closeSession();
  useAuthStore.setState({ profile: null });
  resetEarningsStore();
  dropAccountNodeData();
}

function onLoggedOut(): void {
  clearInterval(checkTimer);
  checkTimer = undefined;
  endAccountSession();
}

async function onAuthExpired(): Promise<void> {
  await useNodeStore
    .getState()
    .stopNode()
    .catch(() => {});
  try {
    await useAuthStore.getState().logout();
  } catch {
    // The message is shown all the same. The page stays logged in, but the native side holds no
    // login any more: the stores' records of the account go all the same.
    endAccountSession();
  }
  useAuthStore.setState({ error: AUTH_EXPIRED_TEXT });
}

function dataFolderRefused(): boolean {
  return typeof useShellStore.getState().dataFolderRefusal === "string";
}

function firstUrl(urls: string[] | null | undefined): string | undefined {
  return Array.isArray(urls) && typeof urls[0] === "string" ? urls[0] : undefined;
}

async function start(): Promise<void> {
  // Before the login is asked, so that a restored login is a rising edge like any other. A
  // login and the phone-binding guide in one update end on "account": the guide is handled last.
  cleanups.push(
    useAuthStore.subscribe((s, prev) => {
      if (s.loggedIn && !prev.loggedIn) {
        useShellStore.getState().navigate(dataFolderRefused() ? "account" : "home");
        onLoggedIn();
      } else if (!s.loggedIn && prev.loggedIn) {
        onLoggedOut();
      }
      if (s.phoneBindGuide && !prev.phoneBindGuide) useShellStore.getState().navigate("account");
    }),
  );
  // Asked beside the login; the page shows nothing to use until it answers.
  invoke("get_data_folder_refusal").then(
    (refusal) =>
      useShellStore.setState(
        refusal
          ? { dataFolderRefusal: refusal.text, dataFolderMends: refusal.mends, dataFolderThen: refusal.then }
          : { dataFolderRefusal: null },
      ),
    (e: unknown) => {
      console.warn("数据目录检查失败", errorText(e));
      useShellStore.setState({ dataFolderRefusal: null });
    },
  );
  void useAuthStore.getState().checkLogin();

  const wired = wireNodeEvents().catch((e) => console.error("事件订阅失败", e));
  const subscriptions = [
    listen("app-quit", () => {
      void useNodeStore.getState().stopNode();
    }),
    listen("auth-expired", () => {
      void onAuthExpired();
    }),
    listen("deep-link://new-url", (urls) => {
      const url = firstUrl(urls);
      if (url !== undefined) useAuthStore.getState().handleWechatCallback(url);
    }),
    listen("engine-upgraded", (p) => useShellStore.getState().showEngineNotice(p.version)),
  ];
  invoke("plugin:deep-link|get_current").then(
    (urls) => {
      const url = firstUrl(urls);
      if (url !== undefined) useAuthStore.getState().handleWechatCallback(url);
    },
    () => {},
  );
  for (const s of subscriptions) {
    try {
      cleanups.push(await s);
    } catch (e) {
      console.error("事件订阅失败", e);
    }
  }
  await wired;
}

// Undoes startPage (tests).
export function resetPageStart(): void {
  for (const c of cleanups) c();
  cleanups = [];
  onLoggedOut();
  started = null;
}
