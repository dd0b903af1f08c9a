// ---- Cursor overlay ----

const DEFAULT_CURSOR = {
  src: "data:image/svg+xml," + encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20" viewBox="0 0 20 20">' +
    '<path d="M1 1 L1 16 L5 12.5 L8 19 L10.8 17.8 L7.9 11.4 L13 11.4 Z" fill="#fff" stroke="#000" ' +
    'stroke-width="1.2" stroke-linejoin="round" stroke-linecap="round"/></svg>'),
  w: 20, h: 20, hotX: 1, hotY: 1, vdW: 0, vdH: 0,
};
const cursorEl = document.getElementById("cursor");

let cursorPos = null;
let cursorShape = DEFAULT_CURSOR;
let cursorFrame = 0;

cursorEl.src = DEFAULT_CURSOR.src;

function onCursor(msg) {
  cursorPos = msg.visible === true ? { x: Number(msg.x) || 0, y: Number(msg.y) || 0 } : null;
  if (!cursorFrame) {
    cursorFrame = requestAnimationFrame(() => {
      cursorFrame = 0;
      renderCursor();
    });
  }
}

function onCursorShape(msg) {
  cursorShape = typeof msg.png === "string" && msg.png ? {
    src: msg.png,
    w: Number(msg.w) || 0,
    h: Number(msg.h) || 0,
    hotX: Number(msg.hotX) || 0,
    hotY: Number(msg.hotY) || 0,
    vdW: Number(msg.vdW) || 0,
    vdH: Number(msg.vdH) || 0,
  } : DEFAULT_CURSOR;
  if (cursorEl.getAttribute("src") !== cursorShape.src) cursorEl.src = cursorShape.src;
  renderCursor();
}

function renderCursor() {
  if (!connected || !cursorPos) {
    cursorEl.style.display = "none";
    return;
  }
  const g = streamGeom();
  const shape = cursorShape;
  const s = shape.vdW > 0 ? g.dw / shape.vdW : 1;
  const p = vdToViewport(cursorPos.x, cursorPos.y, g);
  cursorEl.style.width = shape.w * s + "px";
  cursorEl.style.height = shape.h * s + "px";
  cursorEl.style.transform = "translate(" + p.x + "px," + p.y + "px)" + (g.rotated ? " rotate(90deg)" : "") +
    " translate(" + -shape.hotX * s + "px," + -shape.hotY * s + "px)";
  cursorEl.style.display = "block";
}
