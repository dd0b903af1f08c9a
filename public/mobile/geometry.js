// ---- Geometry ----

function streamGeom() {
  const el = mediaEl;
  const box = el.getBoundingClientRect();
  const rotated = el.classList.contains("rotated");
  const bw = rotated ? box.height : box.width;
  const bh = rotated ? box.width : box.height;
  const nw = el === video ? video.videoWidth : img.naturalWidth;
  const nh = el === video ? video.videoHeight : img.naturalHeight;
  const scale = nw > 0 && nh > 0 ? Math.min(bw / nw, bh / nh) : 0;
  return {
    cx: box.left + box.width / 2,
    cy: box.top + box.height / 2,
    dw: scale ? nw * scale : bw,
    dh: scale ? nh * scale : bh,
    rotated,
  };
}

function clamp01(v) {
  return v > 0 ? (v < 1 ? v : 1) : 0;
}

function viewportToVd(x, y, g) {
  g = g || streamGeom();
  let dx = x - g.cx;
  let dy = y - g.cy;
  if (g.rotated) [dx, dy] = [dy, -dx];
  return { x: clamp01(dx / g.dw + 0.5), y: clamp01(dy / g.dh + 0.5) };
}

function vdToViewport(u, v, g) {
  g = g || streamGeom();
  let dx = (u - 0.5) * g.dw;
  let dy = (v - 0.5) * g.dh;
  if (g.rotated) [dx, dy] = [-dy, dx];
  return { x: g.cx + dx, y: g.cy + dy };
}

function applyOrientation() {
  const upright = window.innerHeight > window.innerWidth;
  const other = mediaEl === video ? img : video;
  mediaEl.classList.toggle("rotated", upright && !vdRotated);
  other.classList.remove("rotated");
  renderCursor();
}
