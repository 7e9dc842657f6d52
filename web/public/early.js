// Sends the page's first call, the read of tracker.json, while the page's own code is still
// loading: the same request the core would send (see src/lib/core.ts). The store takes the answer
// once; a page that finds none sends its own.
(function () {
  try {
    var l = window.location, headers = { "Content-Type": "application/json" }, url;
    if (l.protocol === "http:" || l.protocol === "https:") {
      var m = /(?:^#|&)vorn-ipc-token=([^&]+)/.exec(l.hash);
      headers["x-vorn-ipc-token"] = m ? decodeURIComponent(m[1]) : window.sessionStorage.getItem("vorn.ipcToken") || "";
      url = l.origin + "/ipc/read_tracker_json";
    } else {
      url = "ipc://localhost/read_tracker_json";
    }
    var sent = window.fetch(url, { method: "POST", headers: headers, body: "{}" });
    sent.catch(function () {});
    window.__vornEarlyRead = sent;
  } catch (e) { /* the store reads by itself */ }
})();
