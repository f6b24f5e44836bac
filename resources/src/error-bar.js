(function () {
  if (!String(location.protocol).startsWith("http")) return;
  var T = {
    en: { msg: "This page could not be loaded.", reload: "Reload", back: "Go Back", home: "Home" },
    vi: { msg: "Không thể tải trang này.", reload: "Tải lại", back: "Quay lại", home: "Trang chủ" },
    ja: { msg: "ページを読み込めませんでした。", reload: "再読み込み", back: "戻る", home: "ホーム" },
    ko: { msg: "페이지를 로드할 수 없습니다.", reload: "새로고침", back: "뒤로 가기", home: "홈" },
    zh: { msg: "无法加载此页面。", reload: "重新加载", back: "返回", home: "主页" }
  };
  function isErrorPage() {
    var root = document.documentElement;
    if (root && root.hasAttribute("data-quelto-error")) return true;
    var robots = document.querySelector('meta[name="robots"]');
    return !!(robots && robots.getAttribute("content") === "NONE,NOARCHIVE" && document.getElementById("summary"));
  }
  function draw() {
    if (!isErrorPage()) return;
    if (document.getElementById("quelto-error-bar")) return;
    var lang = String(window.__QUELTO_LANG__ || navigator.language || "en").slice(0, 2);
    var t = T[lang] || T.en;
    var host = document.createElement("div");
    host.id = "quelto-error-bar";
    host.style.cssText = "position:fixed;left:50%;bottom:20px;transform:translateX(-50%);z-index:2147483647;";
    var shadow = host.attachShadow({ mode: "open" });
    var style = document.createElement("style");
    style.textContent =
      ".bar{display:flex;align-items:center;gap:8px;padding:8px 8px 8px 16px;border-radius:999px;" +
      "background:#211d17;color:#f4f1ec;border:1px solid rgba(244,241,236,.16);" +
      "box-shadow:0 6px 24px rgba(0,0,0,.28);font:13px/1.2 system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;" +
      "white-space:nowrap}" +
      ".msg{font-weight:600;margin-right:6px}" +
      "button{font:inherit;font-weight:600;color:inherit;background:transparent;border-radius:999px;" +
      "padding:7px 14px;border:1px solid rgba(244,241,236,.18);cursor:pointer}" +
      "button:hover{background:rgba(244,241,236,.1)}" +
      "button.primary{background:#F5C463;color:#2a1f06;border-color:#F5C463}" +
      "button.primary:hover{background:#E2A03F;border-color:#E2A03F}";
    var bar = document.createElement("div");
    bar.className = "bar";
    bar.setAttribute("role", "alert");
    var text = document.createElement("span");
    text.className = "msg";
    text.textContent = t.msg;
    bar.appendChild(text);
    [["reload", true], ["back", false], ["home", false]].forEach(function (b) {
      var button = document.createElement("button");
      button.type = "button";
      button.setAttribute("data-a", b[0]);
      if (b[1]) button.className = "primary";
      button.textContent = t[b[0]];
      bar.appendChild(button);
    });
    bar.addEventListener("click", function (e) {
      var button = e.target.closest ? e.target.closest("button") : null;
      var action = button && button.getAttribute("data-a");
      if (action === "reload") location.reload();
      else if (action === "back") { if (history.length > 1) history.back(); else location.href = location.origin + "/"; }
      else if (action === "home") location.href = location.origin + "/";
    });
    shadow.appendChild(style);
    shadow.appendChild(bar);
    document.documentElement.appendChild(host);
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", draw, { once: true });
  else draw();
})();
