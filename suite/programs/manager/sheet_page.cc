// The page that draws the dialogs from their snapshot text and sends a person's input back. Texts
// are drawn in the face that the dialog layer measured the layout in (platform/ui/dialog_font.h),
// so that they fit their controls.
// A masked edit shows as an empty password field, with a fixed row of dots as its placeholder
// when a value is set: its stored value never reaches the page, and typing sends only the new
// text.
// Each window's title bar has its close button, which acts as the close of the window's own title
// bar. A message box's icon is drawn from the kind its snapshot names, in the pictures' shapes.
#include "suite/programs/manager/sheet_server.h"

namespace mvmanager {

std::string PageHtml() {
  return R"PAGE(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Morvask manager</title>
<style>
body{font:12px sans-serif;background:#3a6ea5;margin:0}
#stats{background:#fff;padding:4px 8px;white-space:pre}
#screen{position:relative;width:1024px;max-width:100%;height:768px;overflow:hidden}
.win{position:absolute;background:#d4d0c8;border:2px outset #fff}
.title{background:#0a246a;color:#fff;padding:1px 22px 1px 4px;height:16px;overflow:hidden;
  white-space:nowrap;text-overflow:ellipsis}
.win>button.close{position:absolute;right:2px;top:2px;width:16px;height:14px;padding:0;
  font:bold 11px "DejaVu Sans",sans-serif;line-height:10px}
.icon .glyph{position:absolute;left:0;top:0;width:32px;height:32px;box-sizing:border-box;
  text-align:center;font-weight:bold}
.icon-error .glyph{background:#f00;border:1px solid #800000;border-radius:50%;color:#fff;
  font:bold 20px/30px "DejaVu Sans",sans-serif}
.icon-exclamation .glyph{background:#000;clip-path:polygon(50% 0,100% 97%,0 97%);
  font:bold 20px/38px "DejaVu Sans",sans-serif}
.icon-exclamation .glyph::before{content:"";position:absolute;left:0;top:0;right:0;bottom:0;
  background:#ff0;clip-path:polygon(50% 5%,96% 94%,4% 94%);z-index:-1}
.icon-information .glyph,.icon-question .glyph{background:#fff;border:2px solid #000080;
  border-radius:50%;color:#00f;font:bold 22px/28px "DejaVu Serif",serif}
.body{position:relative}
.ctl{position:absolute;box-sizing:border-box;margin:0;font:11px "DejaVu Sans",sans-serif;line-height:13px}
div.ctl{overflow:hidden;overflow-wrap:normal}
button.ctl{padding:0}
input.ctl{padding:0 2px}
label.ctl{white-space:nowrap}
label.ctl input{margin:0 4px 0 0;width:13px;height:13px;vertical-align:top}
fieldset.ctl legend{font:11px "DejaVu Sans",sans-serif;padding:0 2px}
.tabs{position:absolute;left:4px;top:2px}
.tabs button{font:11px "DejaVu Sans",sans-serif}
.tabs button.active{font-weight:bold}
.blocked{pointer-events:none;opacity:.85}
</style></head>
<body>
<div id="stats">...</div>
<div><button id="open" hidden>Properties</button></div>
<div id="screen"></div>
<script>
"use strict";
const base = location.pathname;
let version = -1;
function send(fields) {
  const body = new URLSearchParams(fields);
  return fetch(base + "input", {method: "POST", body: body}).then(() => poll());
}
function unquote(s) { return s.replace(/\\n/g, "\n").replace(/\\(.)/g, "$1"); }
// What an owner-drawn line's owner drew, as the snapshot lists it under the line: the texts it
// wrote, in order (raw between the first and the last quote; the fills, bitmaps and focus
// rectangles are its picture).
const drawnText = /^text \(-?\d+,-?\d+\) #[0-9A-Fa-f]{6} "(.*)"(?: clip \(-?\d+,-?\d+,-?\d+,-?\d+\))?$/;
// One snapshot line: its depth (two spaces a level) and what it says.
function parse(text) {
  const roots = [], stack = [];
  let listLine = null;
  for (const raw of text.split("\n")) {
    if (!raw.trim()) continue;
    let line = raw, top = -1;
    const m0 = /^\[(\d+)\] /.exec(line);
    if (m0) { top = +m0[1]; line = line.slice(m0[0].length); }
    const depth = top >= 0 ? 0 : (/^ */.exec(line)[0].length) / 2;
    line = line.trim();
    if (listLine && depth > listLine.depth) {
      const d = drawnText.exec(line);
      if (d && d[1]) listLine.entry.drawn.push(d[1]);
      continue;
    }
    listLine = null;
    const rect = /\((-?\d+),(-?\d+),(-?\d+),(-?\d+)\)/.exec(line);
    const quoted = /"((?:[^"\\]|\\.)*)"/.exec(line);
    const n = {depth, top, line, kids: [], tabs: [], lines: [],
               text: quoted ? unquote(quoted[1]) : "",
               rect: rect ? rect.slice(1).map(Number) : null,
               visible: / visible/.test(line), enabled: / enabled/.test(line),
               checked: / checked/.test(line), masked: / masked/.test(line),
               readonly: / read-only/.test(line), modal: / modal/.test(line),
               icon: (/ icon(?:=(\w+))?(?= |$)/.exec(line) || [null, null])};
    while (stack.length && stack[stack.length - 1].depth >= depth) stack.pop();
    const parent = stack[stack.length - 1];
    let m;
    if ((m = /^tab (\d+) "/.exec(line)) && parent) {
      parent.tabs.push({index: +m[1], text: n.text, active: / active( |$)/.test(line)});
      continue;
    }
    if ((m = /^line (\d+) "/.exec(line)) && parent) {
      const entry = {index: +m[1], text: n.text, selected: / selected$/.test(line), drawn: []};
      parent.lines.push(entry);
      listLine = {entry, depth};
      continue;
    }
    if (!n.rect) continue;
    if ((m = /^(-?\d+) (\w+)(?: (push|check|radio|group|button))?/.exec(line))) {
      n.id = +m[1]; n.kind = m[2]; n.type = m[3] || "";
    } else {
      n.kind = "dialog"; n.role = line.split(" ")[0];
    }
    if (parent) parent.kids.push(n); else if (n.top >= 0) roots.push(n);
    stack.push(n);
  }
  return roots;
}
function control(n, win, into, dx, dy) {
  const [l, t, r, b] = n.rect;
  let el;
  const input = (fields) => send(Object.assign({window: win}, fields));
  if (n.kind === "dialog") {
    // A page within the window: its controls lie in the window's coordinates, as the snapshot
    // gives them; a hidden page shows none.
    if (n.visible) for (const k of n.kids) control(k, win, into, dx, dy);
    return;
  } else if (n.kind === "Button" && n.type === "group") {
    el = document.createElement("fieldset");
    const lg = document.createElement("legend"); lg.textContent = n.text; el.appendChild(lg);
    el.style.padding = "0";
  } else if (n.kind === "Button") {
    el = document.createElement("label");
    if (n.type === "check" || n.type === "radio") {
      const box = document.createElement("input");
      box.type = n.type === "check" ? "checkbox" : "radio";
      box.checked = n.checked; box.disabled = !n.enabled;
      box.onclick = (e) => { e.preventDefault(); input({action: "click", id: n.id}); };
      el.appendChild(box);
      el.appendChild(document.createTextNode(n.text.replace(/&(.)/g, "$1")));
    } else {
      el = document.createElement("button");
      el.textContent = n.text.replace(/&(.)/g, "$1");
      el.disabled = !n.enabled;
      el.onclick = () => input({action: "click", id: n.id});
    }
  } else if (n.kind === "Edit") {
    el = document.createElement("input");
    el.type = n.masked ? "password" : "text";
    el.value = n.masked ? "" : n.text;
    // A stored password never comes here, only that there is one: a fixed row of dots says so.
    if (n.masked && n.text) el.placeholder = "\u2022".repeat(8);
    el.disabled = !n.enabled; el.readOnly = n.readonly;
    el.onchange = () => input({action: "type", id: n.id, text: el.value});
  } else if (n.kind === "ListBox" || n.kind === "ComboBox") {
    el = document.createElement("select");
    if (n.kind === "ListBox") el.size = Math.max(2, n.lines.length);
    for (const ln of n.lines) {
      const o = document.createElement("option");
      // An owner-drawn line has no text of its own: it shows what its owner drew.
      o.value = ln.index; o.selected = ln.selected;
      o.textContent = ln.drawn.length ? ln.drawn.join("   ") : ln.text;
      el.appendChild(o);
    }
    el.disabled = !n.enabled;
    el.onchange = () => input({action: "select", id: n.id, index: el.value});
  } else if (n.kind === "Static" && n.icon[0]) {
    // A kind the snapshot does not name keeps the exclamation's shape, as in the pictures.
    const kind = {error: "error", information: "information", question: "question"}[n.icon[1]] ||
                 "exclamation";
    el = document.createElement("div");
    el.classList.add("icon", "icon-" + kind);
    el.dataset.icon = kind;
    const glyph = document.createElement("div");
    glyph.className = "glyph";
    glyph.textContent = {error: "\u2715", exclamation: "!", information: "i", question: "?"}[kind];
    el.appendChild(glyph);
  } else {
    el = document.createElement("div");
    el.textContent = n.text.replace(/&(.)/g, "$1");
  }
  el.classList.add("ctl");
  el.dataset.id = n.id;
  el.style.left = (l + dx) + "px"; el.style.top = (t + dy) + "px";
  el.style.width = (r - l) + "px"; el.style.height = (b - t) + "px";
  if (!n.visible) el.hidden = true;
  into.appendChild(el);
}
function draw(state) {
  document.getElementById("stats").textContent = state.statistics.replace("\t", "   ");
  document.getElementById("open").hidden = !state.offered;
  const screen = document.getElementById("screen");
  screen.textContent = "";
  const roots = parse(state.snapshot);
  // One sheet at a time: while it is open, it is raised, not opened again.
  document.getElementById("open").disabled = roots.some((w) => w.role === "sheet");
  const modalOwners = new Set();
  for (const w of roots) {
    const m = / owner=(\d+)/.exec(w.line);
    if (w.modal && m) modalOwners.add(+m[1]);
  }
  for (const w of roots) {
    const [l, t, r, b] = w.rect;
    const win = document.createElement("div");
    win.className = "win";
    win.dataset.top = w.top;
    if (!w.visible) win.hidden = true;
    if (modalOwners.has(w.top) || !w.enabled) win.classList.add("blocked");
    win.style.left = l + "px"; win.style.top = t + "px";
    win.style.width = (r - l) + "px"; win.style.height = (b - t) + "px";
    const title = document.createElement("div");
    title.className = "title"; title.textContent = w.text;
    const close = document.createElement("button");
    close.className = "close"; close.textContent = "\u00d7"; close.title = "Close";
    close.dataset.close = w.top;
    close.onclick = () => send({action: "close", window: w.top});
    win.appendChild(title);
    win.appendChild(close);
    const body = document.createElement("div");
    body.className = "body";
    win.appendChild(body);
    if (w.tabs.length) {
      const tabs = document.createElement("div");
      tabs.className = "tabs";
      for (const tb of w.tabs) {
        const btn = document.createElement("button");
        btn.textContent = tb.text;
        if (tb.active) btn.className = "active";
        btn.dataset.tab = tb.index;
        btn.onclick = () => send({action: "tab", window: w.top, index: tb.index});
        tabs.appendChild(btn);
      }
      body.appendChild(tabs);
    }
    for (const k of w.kids) control(k, w.top, body, 0, 0);
    screen.appendChild(win);
  }
}
function poll() {
  return fetch(base + "state").then((r) => r.json()).then((state) => {
    if (state.version !== version) { version = state.version; draw(state); }
  }).catch(() => {});
}
document.getElementById("open").onclick = () => send({action: "open"});
poll();
setInterval(poll, 500);
</script>
</body></html>
)PAGE";
}

}  // namespace mvmanager
