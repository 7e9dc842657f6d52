// Written into the entry document by the build (vite.config.ts), right after the root element. The
// frame of the screen the page drew first at the last start (src/manage/firstScreen.ts), when this
// build kept it, is put in at once, before the page's code has loaded, and left undrawn: the page
// puts today's rows into it and draws the two together (src/manage/firstStart.ts), or takes it away.
// Input meanwhile is held: given to the page's own screen once that is there when the rows came,
// dropped when the frame was taken away.
(function () {
  var first = { build: "", shown: false, kept: null, release: function () {} };
  window.__vornFirst = first;
  try {
    first.build = [].map.call(document.querySelectorAll("script[src], link[href]"), function (e) {
      return e.getAttribute("src") || e.getAttribute("href");
    }).join(" ");
    var kept = JSON.parse(window.localStorage.getItem("vorn.firstScreen") || "null");
    var root = document.getElementById("root");
    if (!kept || kept.build !== first.build || typeof kept.html !== "string" || !root || root.firstChild) return;
    var top = document.documentElement;
    if (typeof kept.scheme === "string" && !top.hasAttribute("data-mantine-color-scheme")) top.setAttribute("data-mantine-color-scheme", kept.scheme);
    root.innerHTML = kept.html;
    root.style.display = "none";
    first.kept = kept;
    top.setAttribute("data-first-screen", "shell");
    first.shown = true;

    var held = [];
    var keys = ["keydown", "keyup", "keypress"];
    var pointer = ["pointerdown", "pointerup", "mousedown", "mouseup", "click", "dblclick", "auxclick", "contextmenu"];
    var onKey = function (e) {
      e.stopImmediatePropagation();
      e.preventDefault();
      held.push({ kind: e.type, init: { key: e.key, code: e.code, ctrlKey: e.ctrlKey, shiftKey: e.shiftKey, altKey: e.altKey, metaKey: e.metaKey, repeat: e.repeat, bubbles: true, cancelable: true } });
    };
    // Presses and releases are taken too, so the frame neither moves the focus nor ticks a box.
    var onPointer = function (e) {
      e.stopImmediatePropagation();
      e.preventDefault();
      if (e.type === "click" && e.button === 0) held.push({ kind: "click", x: e.clientX, y: e.clientY });
    };
    keys.forEach(function (k) { window.addEventListener(k, onKey, true); });
    pointer.forEach(function (p) { window.addEventListener(p, onPointer, true); });
    first.release = function (give) {
      first.release = function () {};
      keys.forEach(function (k) { window.removeEventListener(k, onKey, true); });
      pointer.forEach(function (p) { window.removeEventListener(p, onPointer, true); });
      if (!give) return;
      held.forEach(function (h) {
        if (h.kind === "click") {
          var at = document.elementFromPoint(h.x, h.y);
          if (at && at.click) at.click();
        } else {
          (document.activeElement || document.body).dispatchEvent(new KeyboardEvent(h.kind, h.init));
        }
      });
    };
  } catch (e) { /* the page starts as it always did */ }
})();
