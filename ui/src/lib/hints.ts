// The platform's verdict codes with the hints shown to the user; a code missing from a table
// has no hint.

const PROBE_HINTS: Record<string, string> = {
  PROBE_TIMEOUT: "模型质检超时，可卸载后重试",
  PROBE_SLOW: "推理速度未达标：关闭占卡程序后卸载重试（挖矿/游戏/渲染会抢占显卡）",
  PROBE_EMPTY: "模型推理无有效输出，建议卸载后重新加载",
  PROBE_FAILED: "模型推理执行报错，建议卸载后重新加载",
  CTX_TOO_SMALL: "引擎上下文窗口不足：升级 llama 引擎包后重试",
  ADMISSION_CONFIG_ERROR: "平台侧准入配置异常，稍后自动恢复，无需操作",
};

const REGISTER_HINTS: Record<string, string> = {
  CLIENT_VERSION_OUTDATED: "请升级客户端到最新版本",
  ENGINE_VERSION_OUTDATED: "推理引擎版本过旧：重启客户端完成引擎自动升级后重试",
  CTX_TOO_SMALL: "引擎上下文窗口不足：升级 llama 引擎包后重试",
  PROBE_TIMEOUT: "节点响应超时：检查显卡是否被占用 / 温度过高",
  PROBE_SLOW: "推理速度未达标：关闭占卡程序后重试（挖矿/游戏/渲染会抢占显卡）",
  PROBE_EMPTY: "节点推理无有效输出：重启客户端后重试",
  PROBE_FAILED: "节点推理执行报错：重启客户端后重试",
  ADMISSION_CONFIG_ERROR: "平台侧准入配置异常，稍后自动恢复，无需操作",
};

const EVICTION_HINTS: Record<string, string> = {
  INFERENCE_FAIL_THRESHOLD: "节点推理连续失败：重启客户端恢复共享",
  DECODE_SLOW: "推理速度持续偏低：关闭占卡程序后重启客户端（挖矿/游戏/渲染会抢占显卡）",
  ADMIN_FORCE_OFFLINE: "已被管理员强制下线：正在自动重启引擎并检测，通过后自动回池接单",
};

function lookup(table: Record<string, string>, code: string | null | undefined): string | null {
  return code && Object.hasOwn(table, code) ? table[code] : null;
}

export const probeHint = (code: string | null | undefined) => lookup(PROBE_HINTS, code);
export const registerHint = (code: string | null | undefined) => lookup(REGISTER_HINTS, code);
export const evictionHint = (code: string | null | undefined) => lookup(EVICTION_HINTS, code);
