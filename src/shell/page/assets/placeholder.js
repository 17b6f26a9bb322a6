// Placeholder page: proves the page scheme, the bridge and events until the real page lands.
const bridge = window.__ORVANTA__;
const status = document.getElementById("status");
const version = document.getElementById("version");
const links = document.getElementById("links");

function showError(e) {
  return typeof e === "string" ? e : e && e.message ? e.message : String(e);
}

if (!bridge) {
  status.textContent = "本地服务不可用";
} else {
  bridge
    .invoke("get_app_version", {})
    .then((v) => {
      version.textContent = "v" + v;
      status.textContent = "本地服务已连接";
    })
    .catch((e) => {
      status.textContent = "本地服务出错: " + showError(e);
    });
  bridge.listen("deep-link://new-url", (event) => {
    for (const url of event.payload || []) {
      const li = document.createElement("li");
      li.textContent = url;
      links.appendChild(li);
    }
  });
}
