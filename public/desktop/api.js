// ---- Server calls ----

async function apiJson(url, opts) {
  const r = await api(url, opts);
  if (r.status === 403) followNewKey();
  return r.json();
}

function postJson(url, body) {
  return apiJson(url, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
}
