// The OBS connection and the Twitch and YouTube logins in the user's words,
// as both pages show them from what the program reports.
"use strict";

const OBS_REASONS = {
  password: "OBS の WebSocket のパスワードが違います",
  "password-needed": "OBS の WebSocket にパスワードが掛かっています。設定画面で入れてください",
  unreachable: "OBS が見つかりません。OBS が起動しているか、「ツール → WebSocket サーバー設定」でサーバーが有効かを確かめてください",
  address: "接続先が分かりません",
  handshake: "OBS と話せません",
  "no-answer": "OBS から返事がありません",
  lost: "OBS との接続が切れました",
};

// "on", "bad", "wait" or "" (nothing to show) for the OBS status payload.
function obsTone(s) {
  if (!s || s.state === "off" || !s.state) return "";
  return s.state === "connected" ? "on" : s.state === "failed" ? "bad" : "wait";
}

function obsStateText(s) {
  if (!s || s.state === "off" || !s.state) return t("OBS にはつながない設定です");
  if (s.state === "connected") return t("OBS につながっています");
  if (s.state === "connecting") return t("OBS につないでいます…");
  return t(OBS_REASONS[s.reason] || "OBS につながっていません");
}

// What the failure's own words add to the reason: the part in brackets (an
// address, the system's message), or the words themselves when they say
// something else. A failure that is its reason, a wrong password, adds
// nothing, so it is said once.
function obsDetail(s) {
  if (!s || s.state !== "failed" || typeof s.error !== "string" || !s.error) return "";
  if (s.error === OBS_REASONS[s.reason]) return "";
  const open = s.error.indexOf("（");
  const close = s.error.lastIndexOf("）");
  return open >= 0 && close > open ? s.error.slice(open + 1, close) : t(s.error);
}

const LIVE_NAMES = { twitch: "Twitch", youtube: "YouTube" };

// One service's login ({available, user, error}) for a phone.
function liveTone(s) {
  if (!s || (!s.available && typeof s.user !== "string")) return "";
  if (typeof s.error === "string" && s.error) return "bad";
  return typeof s.user === "string" ? "on" : "off";
}

function liveStateText(service, s) {
  let text = typeof s.user === "string" ? t("{user} でログインしています", { user: s.user }) : t("ログインしていません");
  if (typeof s.error === "string" && s.error) text += ` (${t(s.error)})`;
  return `${LIVE_NAMES[service]}: ${text}`;
}
