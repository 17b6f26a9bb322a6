// What the update dialog and the forced-update screen both show, from the one update store: the
// offer's details, the installation's progress and failure, the kept package's command, and the
// restart notice once the program file was replaced (the store's watch notices it, so that a
// command run in a terminal leads to the restart without a click).
import type { AppUpdate, KeptPackage } from "../native";
import { CommandLine } from "../ui/CommandLine";
import { ProgressDisplay } from "../ui/ProgressDisplay";
import { useNodeStore } from "../stores/node";
import { useInstallView, useUpdateStore } from "../stores/update";
import { isSharing } from "./Sidebar";

// The system's authorization program, which the shell looks for (the state's `noPrompt`).
const ELEVATE_PROGRAM = "pkexec";

export { useInstallView } from "../stores/update";

export function SharingWarning() {
  const sharing = useNodeStore((s) => isSharing(s.wsStatus));
  if (!sharing) return null;
  return <p className="m-0 text-sm text-[var(--warning)]">当前正在共享算力，更新重启会中断进行中的任务。</p>;
}

// The program file was replaced under the running client: only a restart runs the new one.
// `onLater`: where the screen may be left without it (the dialog's 稍后再说).
export function RestartNotice({ onLater }: { onLater?: () => void }) {
  const { restart } = useUpdateStore.getState();
  return (
    <>
      <h2 className="m-0 text-lg font-semibold">新版本已安装</h2>
      <p className="m-0 text-sm text-[var(--text-sub)]">程序文件已被新版本替换，正在运行的仍是旧版本，重启应用后生效。</p>
      <SharingWarning />
      <div className="flex gap-2">
        {onLater ? (
          <button type="button" className="btn btn-secondary flex-1" onClick={onLater}>
            稍后再说
          </button>
        ) : null}
        <button type="button" className="btn btn-primary flex-1" onClick={() => void restart()}>
          重启
        </button>
      </div>
    </>
  );
}

// What the offer says beyond its version: that a Debian package's installation asks for the
// administrator's password (in the system's authorization window, or, where none can come, in a
// terminal), and the release's notes as the publisher wrote them (as text).
export function OfferDetails({ update }: { update: AppUpdate }) {
  const noPrompt = useUpdateStore((u) => u.noPrompt);
  const notes = update.body?.trim() ?? "";
  return (
    <>
      {update.bundleType === "deb" ? (
        <p className="m-0 text-sm text-[var(--text-sub)]">
          {noPrompt
            ? `本机的程序是用 Debian 软件包安装的，但本机没有系统授权程序（${ELEVATE_PROGRAM}），不会弹出授权窗口：更新下载并校验后，需要在终端运行给出的命令安装，并输入管理员密码。`
            : "本机的程序是用 Debian 软件包安装的，安装更新时系统会弹出授权窗口，要求输入管理员密码。"}
        </p>
      ) : null}
      {notes !== "" ? (
        <div className="flex flex-col gap-1 text-sm">
          <span className="text-[var(--text-sub)]">更新内容</span>
          <p
            data-testid="update-notes"
            className="m-0 max-h-32 overflow-y-auto rounded border border-[var(--border)] px-2 py-1.5 text-xs break-words whitespace-pre-wrap text-[var(--text)]"
          >
            {notes}
          </p>
        </div>
      ) : null}
    </>
  );
}

// The installation under way and its failure.
export function InstallProgress() {
  const { progress, installError } = useInstallView();
  return (
    <>
      <ProgressDisplay progress={progress} />
      {installError !== null ? (
        <p className="m-0 text-sm break-words text-[var(--danger)]">更新失败：{installError}</p>
      ) : null}
    </>
  );
}

// The kept package's command, and what else can be done with the package: the password prompt
// again, unless none can come (the command is then the one way, and the text says why).
export function KeptCommand({ kept }: { kept: KeptPackage }) {
  const noPrompt = useUpdateStore((u) => u.noPrompt);
  return (
    <div className="flex flex-col gap-2 text-sm text-[var(--text-sub)]">
      {kept.command !== null ? (
        <>
          <p className="m-0">
            {noPrompt
              ? `本机没有系统授权程序（${ELEVATE_PROGRAM}），不会弹出授权窗口。已校验的安装包已保存，请在终端运行以下命令安装（需要输入管理员密码）：`
              : "已校验的安装包已保存，可在终端运行以下命令安装："}
          </p>
          <CommandLine command={kept.command} />
        </>
      ) : (
        // A path that would read otherwise on screen gets no command to copy.
        <p className="m-0" data-testid="kept-no-command">
          已校验的安装包已保存，但它所在的路径中有不可见或改变文字方向的字符，为免命令显示得与实际不符，这里不提供命令。请在文件管理器中找到安装包，用系统的软件安装工具打开它安装。
        </p>
      )}
      <p className="m-0">
        {noPrompt
          ? "命令运行完成后，这里会提示重启应用。"
          : "命令运行完成后，这里会提示重启应用；也可以点“重新授权安装”再次请求系统授权。"}
      </p>
    </div>
  );
}
