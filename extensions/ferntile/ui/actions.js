// The panel's actions in the user's words: each kind with its label, its hint
// and its fields (label, hint, choices, and when a field applies), and what
// the phone page does itself (`onPhone`, on the kind or on a choice). The
// settings page builds its editor from this; both pages name what a cell does
// when it has neither label nor picture. Texts are Japanese keys of the
// extension's table, shown through t().
"use strict";

const KEYS_HINT = "キーの書き方: cmd（= ctrl）, shift, alt, win と + でつなぎます。例: cmd+shift+z、F5、Numpad7";

const ACTION_KINDS = [
  { kind: "none", label: "何もしない" },
  {
    kind: "key", label: "キーを押す", hint: "キーの組み合わせを一度押して離します",
    fields: [{ name: "keys", type: "text", label: "キー", hint: KEYS_HINT, placeholder: "cmd+c" }],
  },
  {
    kind: "text", label: "文字を入力", hint: "書いた文字をそのまま入力します",
    fields: [{ name: "text", type: "textarea", label: "入力する文字" }],
  },
  {
    kind: "media", label: "メディアキー",
    fields: [{
      name: "media", type: "select", label: "キー", choices: [
        ["playpause", "再生・一時停止"], ["next", "次の曲"], ["prev", "前の曲"],
        ["mute", "消音"], ["volup", "音量を上げる"], ["voldown", "音量を下げる"],
      ],
    }],
  },
  {
    kind: "window", label: "前面のウィンドウ", hint: "いちばん手前のウィンドウを操作します",
    fields: [{
      name: "window", type: "select", label: "操作", choices: [
        ["close", "閉じる"], ["minimize", "最小化"], ["maximize", "最大化"],
        ["toVd", "仮想ディスプレイへ移す"], ["toMain", "メインのディスプレイへ移す"],
      ],
    }],
  },
  {
    kind: "system", label: "システム",
    fields: [{
      name: "system", type: "select", label: "操作", choices: [
        ["desktop", "デスクトップを表示"], ["screenshot", "スクリーンショット"], ["lock", "画面をロック"],
        ["sleep", "スリープ", { holdOnly: true }],
      ],
    }],
  },
  {
    kind: "open", label: "ファイル・アドレスを開く",
    fields: [{ name: "target", type: "text", label: "開くもの", hint: "ファイルやフォルダのパス、または https:// で始まるアドレス" }],
  },
  {
    kind: "command", label: "コマンドを実行", hint: "プログラムに引数を付けて、シェル（/bin/sh）で実行します",
    fields: [
      { name: "program", type: "text", label: "プログラム", placeholder: "notify-send" },
      { name: "args", type: "text", label: "引数", hint: "プログラムの後ろに空白を空けて付きます" },
      { name: "dir", type: "text", label: "作業フォルダ", hint: "空のままでもかまいません" },
    ],
  },
  {
    kind: "sound", label: "効果音を鳴らす",
    fields: [
      {
        name: "mode", type: "select", label: "鳴らし方", default: "toggle", choices: [
          ["toggle", "押すたびに鳴らす・止める"], ["restart", "最初から鳴らし直す"], ["overlap", "重ねて鳴らす"],
          ["stopAll", "鳴っている音をすべて止める"],
        ],
      },
      { name: "sound", type: "sound", label: "音", when: { mode: ["toggle", "restart", "overlap"] } },
      { name: "volume", type: "number", label: "音量（%）", hint: "0〜100、空なら 100", min: 0, max: 100, when: { mode: ["toggle", "restart", "overlap"] } },
    ],
  },
  {
    kind: "http", label: "HTTP リクエストを送る",
    fields: [
      { name: "url", type: "text", label: "アドレス（URL）", placeholder: "https://" },
      { name: "method", type: "select", label: "方式", default: "GET", choices: [["GET", "GET"], ["POST", "POST"], ["PUT", "PUT"], ["PATCH", "PATCH"], ["DELETE", "DELETE"]] },
      { name: "headers", type: "textarea", label: "ヘッダー", hint: "1 行に 1 つ、「名前: 値」の形で書きます" },
      { name: "body", type: "textarea", label: "本文", when: { method: ["POST", "PUT", "PATCH", "DELETE"] } },
    ],
  },
  {
    kind: "obs", label: "OBS",
    fields: [
      {
        name: "obs", type: "select", label: "操作", choices: [
          ["scene", "シーンを切り替える"], ["stream", "配信を始める・止める"], ["record", "録画を始める・止める"],
          ["recordPause", "録画を一時停止・再開"], ["replay", "リプレイを保存"], ["mute", "音声のミュートを切り替える"],
          ["source", "ソースの表示を切り替える"],
        ],
      },
      { name: "name", type: "text", label: "シーン", list: "scenes", when: { obs: ["scene"] } },
      { name: "name", type: "text", label: "音声", list: "inputs", when: { obs: ["mute"] } },
      { name: "scene", type: "text", label: "シーン", hint: "空なら今のシーン", list: "scenes", when: { obs: ["source"] } },
      { name: "name", type: "text", label: "ソース", list: "sources", when: { obs: ["source"] } },
    ],
  },
  {
    kind: "twitch", label: "Twitch",
    fields: [
      {
        name: "op", type: "select", label: "操作", choices: [
          ["ad", "広告を流す"], ["chat", "チャットに送る"], ["clear", "チャットを消す"], ["clip", "クリップを作る"],
          ["title", "タイトルを変える"], ["marker", "マーカーを付ける"], ["category", "カテゴリを変える"],
          ["viewers", "視聴者数を表示"], ["followers", "フォロワー数を表示"],
        ],
      },
      { name: "length", type: "number", label: "広告の長さ（秒）", hint: "30〜180 秒", min: 30, max: 180, when: { op: ["ad"] } },
      { name: "message", type: "text", label: "送る文", when: { op: ["chat"] } },
      { name: "title", type: "text", label: "タイトル", when: { op: ["title"] } },
      { name: "description", type: "text", label: "マーカーの説明", when: { op: ["marker"] } },
      { name: "category", type: "text", label: "カテゴリ", when: { op: ["category"] } },
    ],
  },
  {
    kind: "youtube", label: "YouTube",
    fields: [
      {
        name: "op", type: "select", label: "操作", choices: [
          ["chat", "チャットに送る"], ["title", "タイトルを変える"], ["viewers", "視聴者数を表示"], ["subscribers", "登録者数を表示"],
        ],
      },
      { name: "message", type: "text", label: "送る文", when: { op: ["chat"] } },
      { name: "title", type: "text", label: "タイトル", when: { op: ["title"] } },
    ],
  },
  {
    kind: "page", label: "ページを切り替える", onPhone: true,
    fields: [{ name: "page", type: "select", label: "ページ", choices: [["next", "次のページ"], ["prev", "前のページ"]], choicesFrom: "pages" }],
  },
  {
    kind: "profile", label: "プロファイルを切り替える", onPhone: true,
    fields: [{ name: "profile", type: "select", label: "プロファイル", choices: [], choicesFrom: "profiles" }],
  },
  {
    kind: "timer", label: "タイマー", onPhone: true, hint: "ボタンの上で残り時間を数えます",
    fields: [{ name: "seconds", type: "number", label: "秒", hint: "1〜86400 秒、空なら 60", min: 1, max: 86400 }],
  },
  {
    kind: "quillmar", label: "Quillmar の操作",
    fields: [
      {
        name: "quillmar", type: "select", label: "操作", choices: [
          ["strip", "このパネルを画面の端に寄せる", { onPhone: true }], ["back", "画面に戻る", { onPhone: true }],
          ["open", "ほかのパネルを開く", { onPhone: true }],
          ["rotate", "画面の縦横を切り替える"], ["cursor", "マウスカーソルの表示を切り替える"],
        ],
      },
      { name: "edge", type: "select", label: "寄せる端", default: "right", choices: [["right", "右"], ["left", "左"], ["bottom", "下"]], when: { quillmar: ["strip"] } },
      { name: "size", type: "number", label: "幅（px）", hint: "空なら 120", min: 40, max: 2000, when: { quillmar: ["strip"] } },
      { name: "ext", type: "text", label: "拡張機能の ID", hint: "空なら画面に戻ります", when: { quillmar: ["open"] } },
    ],
  },
  {
    kind: "appvol", label: "アプリごとの音量", hint: "この PC では使えません",
    fields: [
      { name: "app", type: "text", label: "アプリ" },
      { name: "op", type: "text", label: "操作" },
      { name: "step", type: "number", label: "刻み" },
      { name: "value", type: "number", label: "値" },
    ],
  },
  { kind: "multi", label: "マクロ（いくつもの動作を順に）", hint: "並べた動作を上から順に行います。待ち時間はミリ秒で書きます" },
];

const SLIDE_KINDS = [["volume", "音量"], ["obs", "OBS の音声"], ["keys", "キー"]];

function actionKind(kind) {
  return ACTION_KINDS.find((k) => k.kind === kind) || null;
}

// Whether the phone page does the action itself; the program does the rest.
function runsOnPhone(action) {
  const kind = actionKind(action && action.kind);
  if (!kind) return false;
  if (kind.onPhone) return true;
  const select = (kind.fields || []).find((f) => f.type === "select" && !f.when);
  const choice = select && (select.choices || []).find((c) => c[0] === action[select.name]);
  return !!(choice && choice[2] && choice[2].onPhone);
}

// Whether a field shows for the action as it is now.
function fieldApplies(field, action) {
  if (!field.when) return true;
  return Object.entries(field.when).every(([name, values]) => {
    const kind = actionKind(action.kind);
    const other = kind && (kind.fields || []).find((f) => f.name === name && f.type === "select");
    const value = typeof action[name] === "string" && action[name] ? action[name] : other && (other.default || (other.choices[0] || [])[0]);
    return values.includes(value);
  });
}

function choiceLabel(field, value) {
  const c = (field.choices || []).find((ch) => ch[0] === value);
  return c ? t(c[1]) : value;
}

// A few words saying what an action does, for a cell without label or picture.
function describeAction(action, names) {
  const a = action && typeof action === "object" ? action : { kind: "none" };
  const kind = actionKind(typeof a.kind === "string" ? a.kind : "none");
  if (!kind) return String(a.kind);
  if (kind.kind === "none") return "";
  const text = (v) => (typeof v === "string" ? v.trim() : "");
  const select = (kind.fields || []).find((f) => f.type === "select" && !f.when);
  const chosen = select && text(a[select.name]) ? choiceLabel(select, a[select.name]) : "";
  switch (kind.kind) {
    case "key": return text(a.keys) || t(kind.label);
    case "text": return text(a.text) ? `“${text(a.text).slice(0, 24)}”` : t(kind.label);
    case "open": return text(a.target).split("/").filter(Boolean).pop() || t(kind.label);
    case "command": return text(a.program) || t(kind.label);
    case "sound": return a.mode === "stopAll" ? t("鳴っている音をすべて止める") : t(kind.label);
    case "http": return `HTTP ${text(a.method) || "GET"}`;
    case "obs": return [chosen || t(kind.label), text(a.name)].filter(Boolean).join(": ");
    case "twitch":
    case "youtube": return `${t(kind.label)}: ${chosen || ""}`;
    case "page": {
      if (a.page === "next" || a.page === "prev") return chosen;
      return t("ページ: {name}", { name: (names && names.page && names.page(a.page)) || text(a.page) });
    }
    case "profile": return t("プロファイル: {name}", { name: (names && names.profile && names.profile(a.profile)) || text(a.profile) });
    case "timer": return t("タイマー {n} 秒", { n: Number.isInteger(a.seconds) && a.seconds > 0 ? a.seconds : 60 });
    case "multi": return t("マクロ（{n} 個の動作）", { n: Array.isArray(a.steps) ? a.steps.length : 0 });
    default: return chosen || t(kind.label);
  }
}

function describeSlider(slide) {
  const s = slide && typeof slide === "object" ? slide : {};
  if (s.kind === "obs") return typeof s.name === "string" && s.name.trim() ? `OBS: ${s.name.trim()}` : t("OBS の音声");
  if (s.kind === "keys") return t("キー");
  return t("音量");
}

// Whether an action, or a step of it, is the sleep that only a long press may run.
function holdOnlyIn(action) {
  if (!action || typeof action !== "object") return false;
  if (action.kind === "system" && action.system === "sleep") return true;
  return action.kind === "multi" && Array.isArray(action.steps) &&
    action.steps.some((s) => s && typeof s === "object" && s.kind === "system" && s.system === "sleep");
}
