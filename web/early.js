// Written into the entry document by the build (vite.config.ts). Sends the page's first calls while
// the page's own code is still loading: the read of tracker.json, the storage root question, the
// device-lock check and the terms' state, the same requests the core would send (see
// src/lib/core.ts). Each answer is taken in here as it comes (`TakenAnswer` in src/lib/core.ts): the
// page's thread is free for it while the rest of the page loads, and busy once the page's code runs.
// Each answer is given once; a page that finds none sends its own.
(function () {
  try {
    var l = window.location, headers = { "Content-Type": "application/json" }, base;
    if (l.protocol === "http:" || l.protocol === "https:") {
      var m = /(?:^#|&)vorn-ipc-token=([^&]+)/.exec(l.hash);
      headers["x-vorn-ipc-token"] = m ? decodeURIComponent(m[1]) : window.sessionStorage.getItem("vorn.ipcToken") || "";
      base = l.origin + "/ipc/";
    } else {
      base = "ipc://localhost/";
    }
    var sent = {};
    ["read_tracker_json", "get_storage_root", "check_foreign_lock", "legal_state"].forEach(function (name) {
      // The document as the text it is (`text` in src/lib/core.ts).
      var own = name === "read_tracker_json" ? Object.assign({ Accept: "text/plain" }, headers) : headers;
      var p = window.fetch(base + name, { method: "POST", headers: own, body: "{}" }).then(function (res) {
        return res.text().then(function (body) { return { status: res.status, type: res.headers.get("Content-Type") || "", body: body }; });
      });
      p.catch(function () {});
      sent[name] = p;
    });
    window.__vornEarly = sent;
  } catch (e) { /* the page asks by itself */ }
})();
