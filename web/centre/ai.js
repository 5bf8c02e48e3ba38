// The management centre's AI page: the provider's settings (the key is never
// shown back) and the actions on a text, whose result the program copies.
import { invoke } from "../lib/bridge.js";
import { $, setText, str, toast } from "../lib/dom.js";

const PROVIDERS = {
  deepseek: { name: "DeepSeek", base: "https://api.deepseek.com/v1", baseHint: "留空使用 https://api.deepseek.com/v1", model: "deepseek-chat" },
  openai: { name: "OpenAI 兼容", base: "https://…/v1", baseHint: "填写兼容服务的 Base URL，例如 https://…/v1", model: "" },
  ollama: { name: "Ollama", base: "http://127.0.0.1:11434/v1", baseHint: "本机 Ollama 默认使用 127.0.0.1:11434", model: "qwen2.5:7b" },
};
const ai = { status: null, busy: false };

function provider(name) {
  return PROVIDERS[name] || PROVIDERS.deepseek;
}

function applyProvider(name) {
  const p = provider(name);
  $("ai-base").placeholder = name === "deepseek" ? "https://…/v1" : p.base;
  $("ai-model").placeholder = p.model || "模型名";
  setText("ai-base-hint", p.baseHint);
  setText("ai-model-hint", p.model ? "默认 " + p.model : "必填");
}

function drawAi() {
  const s = ai.status;
  const name = s && PROVIDERS[s.provider] ? s.provider : $("ai-provider").value;
  if (s) {
    setText("ai-key-hint", s.keySet === true ? "Key 已加密保存；留空不会修改" : name === "ollama" ? "Ollama 可以留空" : "加密保存在本机，密钥在桌面密钥环（Secret Service）里，没有密钥环时在仅本人可读的文件里");
    setText("ai-status", s.configured === true ? provider(name).name + " 已就绪" : "尚未配置");
  }
  // Without a stored key there is nothing to keep or to clear.
  const keySet = !!(s && s.keySet === true);
  $("ai-key").placeholder = keySet ? "留空保持当前 Key" : "输入 API Key";
  $("ai-clear-key").disabled = !keySet;
  $("ai-ready").hidden = !(s && s.configured === true);
  const ready = !!(s && s.configured === true) && !ai.busy;
  for (const b of document.querySelectorAll("[data-ai]")) b.disabled = !ready;
}

function takeAiStatus(s, fill) {
  if (!s || typeof s !== "object") return;
  ai.status = s;
  if (fill) {
    const name = PROVIDERS[s.provider] ? s.provider : "deepseek";
    $("ai-provider").value = name;
    applyProvider(name);
    $("ai-base").value = str(s.baseUrl);
    $("ai-model").value = str(s.model);
  }
  drawAi();
}

export function readAi() {
  invoke("ai_status").then(
    (s) => {
      takeAiStatus(s, true);
    },
    (error) => {
      setText("ai-status", str(error));
    }
  );
}

function saveAi(apiKey) {
  invoke("ai_save", {
    provider: $("ai-provider").value,
    baseUrl: $("ai-base").value,
    model: $("ai-model").value,
    apiKey,
  }).then(
    (s) => {
      $("ai-key").value = "";
      takeAiStatus(s, false);
      toast("AI 配置已保存");
    },
    (error) => {
      setText("ai-status", str(error));
    }
  );
}

function runAi(action) {
  const input = $("ai-input").value.trim();
  if (!input) {
    toast("请先输入或粘贴文本", "error");
    $("ai-input").focus();
    return;
  }
  if (!(ai.status && ai.status.configured === true)) {
    toast("请先保存 AI 配置", "error");
    return;
  }
  const instruction = $("ai-instruction").value.trim();
  ai.busy = true;
  drawAi();
  const box = $("ai-result");
  box.hidden = false;
  box.classList.remove("failed");
  setText("ai-result-text", "正在请求 AI…");
  setText("ai-result-line", "");
  invoke("ai_run", {
    action,
    input,
    instruction: instruction || null,
    language: action === "translate" ? $("ai-language").value : null,
  })
    .then(
      (answer) => {
        const text = answer && typeof answer === "object" ? answer.text : answer;
        setText("ai-result-text", text);
        const from = answer && typeof answer === "object" && answer.provider ? answer : ai.status || {};
        const who = from.provider === "ollama" ? "Ollama" : str(from.provider);
        setText("ai-result-line", who + " · " + str(from.model) + " · 已复制到剪贴板");
        toast("AI 结果已复制");
      },
      (error) => {
        box.classList.add("failed");
        setText("ai-result-text", str(error));
        setText("ai-result-line", "请求失败");
      }
    )
    .then(() => {
      ai.busy = false;
      drawAi();
    });
}

// The form before the program's settings arrive.
export function prepareAi() {
  applyProvider("deepseek");
  drawAi();
}

export function wireAi() {
  $("ai-provider").addEventListener("change", () => {
    $("ai-base").value = "";
    $("ai-model").value = "";
    applyProvider($("ai-provider").value);
    drawAi();
  });
  $("ai-save").addEventListener("click", () => {
    const key = $("ai-key").value.trim();
    saveAi(key ? key : null);
  });
  $("ai-clear-key").addEventListener("click", () => {
    saveAi("");
  });
  for (const b of document.querySelectorAll("[data-ai]")) {
    b.addEventListener("click", (e) => {
      runAi(e.currentTarget.dataset.ai);
    });
  }
  $("ai-result-hide").addEventListener("click", () => {
    $("ai-result").hidden = true;
  });
}
