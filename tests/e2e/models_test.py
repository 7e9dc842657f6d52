#!/usr/bin/env python3
"""Model and engine-tool installs against the local peer playing the model hub, the maker's
mirror list and release files, and the release site: the files that land agree with sha256sum,
faults end with the installer's texts and leave nothing half-installed, and the hub's token goes
to the hub alone."""
import hashlib
import io
import json
import os
import shutil
import stat
import subprocess
import threading
import time
import zipfile

import harness
from harness import Base, Calls, Headless

RUNTIME_DIR = "onnxruntime-linux-x64-1.20.1"
RUNTIME_MEMBER = f"{RUNTIME_DIR}/lib/libonnxruntime.so.1.20.1"
RUNTIME_PATH = f"/microsoft/onnxruntime/releases/download/v1.20.1/{RUNTIME_DIR}.tgz"
REV = "0123456789abcdef0123456789abcdef01234567"
# The program's long waits run ten times faster (the retry waits of 1.5 to 40 s, and the 60 s
# stall limit, which must stay well above what a busy machine takes to answer locally); the tests
# wait for what the program did, never for time.
TIME_SCALE = 10


def gnu_tar(folder, archive, *members):
    subprocess.run(["tar", "-czf", archive, "-C", folder, *members], check=True)


def call_until(test, command, args, ready, why):
    """Starts the call on a thread and waits (two minutes at most) until ready() holds; gives the
    thread and the dict its answer lands in, under "got"."""
    result = {}
    t = threading.Thread(target=lambda: result.update(
        got=test.app.call(command, args, timeout=900)), daemon=True)
    t.start()
    deadline = time.monotonic() + 120
    while not ready():
        test.assertLess(time.monotonic(), deadline, why)
        time.sleep(0.05)
    return t, result


def stop_while_stalled(test, part, size, command, args, key):
    """Starts the install in the background while the peer holds its body after `size` bytes,
    stops it with abort_job once the part file holds them and gives the install's answer."""
    t, result = call_until(test, command, args,
                           lambda: os.path.exists(part) and os.path.getsize(part) == size,
                           "the part file never reached the stall")
    # True: a job was running under the key and was told to stop.
    test.assertIs(test.ok("abort_job", {"key": key}), True)
    t.join(300)
    test.assertFalse(t.is_alive(), "the install did not stop")
    return result["got"]
GREET_LIB = 'const char *greeting(void) { return "greet 1.2.3"; }\n'
# Notes each run (with the library's answer) in the file GREET_RAN names, then prints it.
GREET_MAIN = """#include <stdio.h>
#include <stdlib.h>
const char *greeting(void);
int main(int argc, char **argv) {
  const char *note = getenv("GREET_RAN");
  FILE *f = note ? fopen(note, "a") : NULL;
  if (f) { fprintf(f, "%s %s\\n", greeting(), argc > 1 ? argv[1] : "-"); fclose(f); }
  puts(greeting());
  return 0;
}
"""


def linked_program(folder, name, work):
    """A real program `name` in folder that needs libgreet.so.1 from its own folder (run path
    $ORIGIN), beside the usual chain of names: libgreet.so -> libgreet.so.1 -> libgreet.so.1.2.3."""
    os.makedirs(folder, exist_ok=True)
    os.makedirs(work, exist_ok=True)
    lib_src, main_src = os.path.join(work, "greet.c"), os.path.join(work, "main.c")
    harness.write(lib_src, GREET_LIB)
    harness.write(main_src, GREET_MAIN)
    cc = shutil.which("cc")
    subprocess.run([cc, "-shared", "-fPIC", "-Wl,-soname,libgreet.so.1",
                    "-o", os.path.join(folder, "libgreet.so.1.2.3"), lib_src], check=True)
    os.symlink("libgreet.so.1.2.3", os.path.join(folder, "libgreet.so.1"))
    os.symlink("libgreet.so.1", os.path.join(folder, "libgreet.so"))
    subprocess.run([cc, "-o", os.path.join(folder, name), main_src, "-L", folder, "-lgreet",
                    "-Wl,-rpath,$ORIGIN"], check=True)


class Progress(harness.Events):
    """The program's events; the installers report on models:progress."""

    def progress(self):
        return self.of("models:progress")

    def wait_progress(self, pred, what):
        self.wait_for("models:progress", pred, what)


class Installs(Base, Calls):
    call_timeout = 300

    def setUp(self):
        super().setUp()
        self.peer = harness.start_peer(self)
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.work)
        self.storage = os.path.join(self.root, "storage")
        self.models = os.path.join(self.storage, "files", "_models")
        self.hub = self.peer.url("hub.test", "")
        self.release = self.peer.url("releases.test", "")
        self.maker = self.peer.url("maker.test", "")
        # The runtime library: real ELF bytes in the release archive's own layout.
        lib = os.path.join(self.work, RUNTIME_MEMBER)
        os.makedirs(os.path.dirname(lib))
        shutil.copyfile("/bin/true", lib)
        self.runtime_tgz = os.path.join(self.work, "runtime.tgz")
        gnu_tar(self.work, self.runtime_tgz, RUNTIME_DIR)
        self.runtime_bytes = harness.read(self.runtime_tgz, "rb")
        self.peer.file(RUNTIME_PATH, self.runtime_bytes, host="releases.test")
        # Model files: one open repository, one gated one.
        self.onnx = os.urandom(150_000)
        self.peer.file(self.hub_path("open/depth", "onnx/model.onnx"), self.onnx, host="hub.test")
        self.weights = os.urandom(90_000)
        self.peer.file("/_gate/gated/chat", b"hf_secret", host="hub.test")
        self.peer.file("/_gated" + self.hub_path("gated/chat", "chat.gguf"), self.weights,
                       host="hub.test")
        self.apps = []
        self.addCleanup(self.stop_apps)

    def stop_apps(self):
        for a in self.apps:
            a.stop()

    def hub_path(self, repo, name):
        return f"/{repo}/resolve/{REV}/{name}"

    def sha(self, data):
        return hashlib.sha256(data).hexdigest()

    def catalogue(self, runtime_sha=None, **over):
        onnx_libs = [{"path": "onnxruntime.dll", "url": "https://packages.test/x", "size": 1},
                     {"path": "DirectML.dll", "url": "https://packages.test/y", "size": 1}]
        models = [
            {"id": "depth", "label": "Глубина", "role": "effect", "manual_url": "https://hub.test/open/depth",
             "assets": onnx_libs + [{"path": "model.onnx",
                                     "url": self.hub + self.hub_path("open/depth", "onnx/model.onnx"),
                                     "sha256": self.sha(self.onnx), "size": len(self.onnx),
                                     "file_size": len(self.onnx)}]},
            {"id": "matte", "label": "Маска", "role": "effect", "manual_url": "https://hub.test/m",
             "assets": onnx_libs},
            {"id": "chat", "label": "Чат", "role": "llm", "manual_url": "https://hub.test/gated/chat",
             "assets": [{"path": "chat.gguf",
                         "url": self.hub + self.hub_path("gated/chat", "chat.gguf"),
                         "sha256": self.sha(self.weights), "size": len(self.weights),
                         "file_size": len(self.weights)}]},
            {"id": "bare", "label": "Без адреса", "role": "llm", "manual_url": "https://hub.test/bare",
             "assets": [{"path": "w/bare.gguf", "size": 4, "file_size": 4}]},
            {"id": "pic", "label": "Картинки", "role": "gen", "manual_url": "https://hub.test/pic",
             "assets": [{"path": "p.gguf", "url": self.hub + "/p", "size": 4}]},
        ]
        cat = {
            "hub": self.hub,
            "runtime": {"path": "libonnxruntime.so", "url": self.release + RUNTIME_PATH,
                        "member": RUNTIME_MEMBER,
                        "sha256": self.sha(self.runtime_bytes) if runtime_sha is None else runtime_sha,
                        "size": len(self.runtime_bytes),
                        "file_size": os.path.getsize("/bin/true")},
            "models": models,
        }
        cat.update(over)
        path = os.path.join(self.root, "catalogue.json")
        harness.write(path, json.dumps(cat))
        return path

    def start(self, root=True, time_scale=TIME_SCALE, **cat):
        env = self.peer.env(self.env, catalogue=self.catalogue(**cat), time_scale=time_scale)
        # No session bus: a hub token kept in the desktop's keyring stays out of these installs.
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.app = Headless(env)
        self.apps.append(self.app)
        self.events = Progress(self.app)
        if root:
            self.assertIsNone(self.ok("init_storage_root", {"path": self.storage}))

    def status(self, model):
        return {m["id"]: m for m in self.ok("models_status")}[model]

    def leftovers(self, model):
        """Working files of an install still in the model folder."""
        out = []
        for folder, dirs, names in os.walk(os.path.join(self.models, model)):
            out += [n for n in names + dirs if n.endswith((".part", ".unz", ".untar"))]
        return out

    def hub_requests(self):
        return [r for r in self.peer.requests() if r["path"].startswith(("/open/", "/gated/"))]

    # ---- Success ------------------------------------------------------------------------

    def test_install_lands_every_file_as_sha256sum_sees_it_and_reuses_the_runtime(self):
        self.start()
        self.assertIsNone(self.ok("model_install", {"id": "depth"}))
        folder = os.path.join(self.models, "depth")
        self.assertEqual(harness.sha256sum(os.path.join(folder, "model.onnx")), self.sha(self.onnx))
        # The library taken out of the tar archive is the very file GNU tar was given.
        self.assertEqual(harness.sha256sum(os.path.join(folder, "libonnxruntime.so")),
                         harness.sha256sum(os.path.join(self.work, RUNTIME_MEMBER)))
        self.assertEqual(self.leftovers("depth"), [])
        st = self.status("depth")
        self.assertEqual(st["state"], "ready")
        self.assertEqual([a["name"] for a in st["assets"]], ["libonnxruntime.so", "model.onnx"])

        # The first event carries the mirror state; each finished file one event with ratio 1.
        self.events.wait_progress(lambda ev: ev and (ev[-1]["done"], ev[-1]["ratio"]) == (2, 1.0),
                                  "both files done")
        dones = [e["done"] for e in self.events.progress()]
        self.assertEqual(dones, sorted(dones))
        self.assertEqual(sorted(set(dones)), [0, 1, 2])
        first = self.events.progress()[0]
        self.assertEqual(first, {"model": "depth", "asset": "", "ratio": 0, "done": 0,
                                 "total": 2, "error": None, "note": "mirror:absent"})
        self.assertTrue(all("note" not in e for e in self.events.progress()[1:]))

        # A second ONNX model copies the runtime from the first one's folder: no request at all
        # but the mirror list, and nothing to fetch after it.
        before = len(self.peer.requests())
        self.assertIsNone(self.ok("model_install", {"id": "matte"}))
        self.assertEqual(self.status("matte")["state"], "ready")
        self.assertEqual(len(self.peer.requests()), before)
        # Installed again: at once, no request, no event.
        count = len(self.events.progress())
        self.assertIsNone(self.ok("model_install", {"id": "depth"}))
        self.assertEqual(len(self.peer.requests()), before)
        self.assertEqual(len(self.events.progress()), count)

    def test_a_final_file_cut_short_resumes_with_a_range_request(self):
        self.start()
        folder = os.path.join(self.models, "depth")
        harness.write(os.path.join(folder, "model.onnx"), self.onnx[:40_000], "wb")
        shutil.copyfile(os.path.join(self.work, RUNTIME_MEMBER),
                        os.path.join(folder, "libonnxruntime.so"))
        self.assertIsNone(self.ok("model_install", {"id": "depth"}))
        [req] = self.peer.requests(self.hub_path("open/depth", "onnx/model.onnx"))
        self.assertEqual(dict((k.lower(), v) for k, v in req["headers"])["range"], "bytes=40000-")
        self.assertEqual(harness.sha256sum(os.path.join(folder, "model.onnx")), self.sha(self.onnx))

    # ---- The hub's token ----------------------------------------------------------------

    def test_gated_sources_refuse_without_the_right_token_and_only_the_hub_sees_it(self):
        self.start()
        cases = [
            (None, "401"),
            ("  ", "401"),
            ("hf_wrong", "403"),
        ]
        for token, status in cases:
            with self.subTest(token=token):
                got = self.err("model_install", {"id": "chat", "token": token})
                self.assertEqual(got, f"Источник закрыт доступом ({status}). «Чат» требует "
                                      "принять условия и получить токен: https://hub.test/gated/chat")
        # No retry of a refusal: one request per case.
        self.assertEqual(len(self.hub_requests()), 3)
        self.assertEqual(self.status("chat")["state"], "missing")
        self.assertEqual(self.leftovers("chat"), [])

        self.assertIsNone(self.ok("model_install", {"id": "chat", "token": " hf_secret "}))
        self.assertEqual(harness.sha256sum(os.path.join(self.models, "chat", "chat.gguf")),
                         self.sha(self.weights))
        # The runtime comes from the release site during another install with the token.
        self.assertIsNone(self.ok("model_install", {"id": "depth", "token": "hf_secret"}))
        for r in self.peer.requests():
            auth = [v for k, v in r["headers"] if k.lower() == "authorization"]
            host = dict((k.lower(), v) for k, v in r["headers"])["host"]
            with self.subTest(path=r["path"], host=host):
                if auth:
                    self.assertTrue(host.startswith("hub.test:"), r)
                    self.assertIn(auth, (["Bearer hf_secret"], ["Bearer hf_wrong"]))
        self.assertTrue(any(r["path"] == RUNTIME_PATH for r in self.peer.requests()))

    def test_a_mirror_serves_a_gated_file_without_seeing_the_token(self):
        self.start()
        # The mirror holds the same bytes, found by their digest.
        self.peer.file("/assets/models/chat/chat.gguf", self.weights, host="maker.test")
        self.assertIsNone(self.ok("model_install", {"id": "chat", "token": "hf_secret"}))
        self.events.wait_progress(lambda ev: ev and ev[-1]["done"] == 1, "the one file done")
        self.assertEqual(self.events.progress()[0]["note"], "mirror:on")
        [got] = self.peer.requests("/assets/models/chat/chat.gguf")
        self.assertNotIn("authorization", [k.lower() for k, _ in got["headers"]])
        self.assertEqual(self.hub_requests(), [])

    # ---- The mirror list ----------------------------------------------------------------

    def test_mirror_items_give_addresses_never_digests(self):
        self.start()
        evil = b"not the model" * 1000
        self.peer.file("/evil", evil, host="maker.test")
        cases = [
            # The catalogue's digest (any case) with an empty address: the catalogue's address is
            # used, although another item names the file by key.
            ("same digest, empty address",
             [{"sha256": self.sha(self.weights).upper(), "url": ""},
              {"id": "chat/chat.gguf", "url": self.maker + "/evil", "sha256": self.sha(evil),
               "size": len(evil)}]),
            # An item by key with a digest of its own is not taken for a file the catalogue
            # fixes a digest for.
            ("key with another digest",
             [{"id": "chat/chat.gguf", "url": self.maker + "/evil", "sha256": self.sha(evil),
               "size": len(evil)}]),
        ]
        for name, items in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.models, "chat"), ignore_errors=True)
                self.peer.answer("/v1/assets", method="GET", json=items, times=1)
                self.assertIsNone(self.ok("model_install", {"id": "chat", "token": "hf_secret"}))
                self.assertEqual(harness.sha256sum(os.path.join(self.models, "chat", "chat.gguf")),
                                 self.sha(self.weights))
        self.assertEqual(self.peer.requests("/evil"), [])

    def test_a_file_without_any_address_names_the_manual_route(self):
        self.start()
        got = self.err("model_install", {"id": "bare"})
        self.assertEqual(got, "У «w/bare.gguf» нет адреса для автоматической загрузки — файл "
                              "кладут вручную: https://hub.test/bare")
        # The mirror can supply it by key where the catalogue fixes no digest.
        self.peer.file("/assets/models/bare/w/bare.gguf", b"GGUF", host="maker.test")
        self.assertIsNone(self.ok("model_install", {"id": "bare"}))
        self.assertEqual(harness.read(os.path.join(self.models, "bare", "w", "bare.gguf"), "rb"),
                         b"GGUF")

    # ---- Faults -------------------------------------------------------------------------

    def test_faults_end_with_the_installers_text_and_nothing_half_installed(self):
        self.start()
        onnx = self.hub_path("open/depth", "onnx/model.onnx")
        cases = [
            # fault list, expected error, requests to the file, a network-log line
            ("404", [dict(fault="status", status=404)], "http:404", 1, None),
            ("every attempt refused before a byte", [dict(fault="close", count=50)], None, 5, None),
            ("five digest mismatches", [dict(fault="wrong_digest", count=5)],
             "dl:sum:model.onnx", 5, None),
            ("a longer answer", [dict(fault="wrong_length", delta=10)], "dl:size", 1,
             f"model.onnx: сервер отдал {len(self.onnx) + 10} байт вместо {len(self.onnx)}"),
        ]
        for name, faults, want, n, line in cases:
            with self.subTest(name):
                self.peer.reset()
                self.peer.file(onnx, self.onnx, host="hub.test")
                self.peer.file(RUNTIME_PATH, self.runtime_bytes, host="releases.test")
                for f in faults:
                    self.peer.fault(onnx, **f)
                got = self.err("model_install", {"id": "depth"})
                if want:
                    self.assertEqual(got, want)
                else:
                    self.assertTrue(got.startswith("net:"), got)
                self.assertEqual(len(self.peer.requests(onnx)), n)
                if line:
                    self.assertIn(line, self.ok("net_report"))
                self.assertFalse(os.path.exists(os.path.join(self.models, "depth", "model.onnx")))
                self.assertFalse(os.path.exists(os.path.join(self.models, "depth", "model.onnx.part")))
                self.assertEqual(self.status("depth")["state"], "partial")
                # The file's last event carries the error (events may trail the answer).
                self.events.wait_progress(lambda ev: ev and (ev[-1]["asset"], ev[-1]["error"]) ==
                                          ("model.onnx", got), "the file's error " + got)

    def test_a_source_that_cuts_every_answer_is_resumed_to_the_end(self):
        self.start()
        onnx = self.hub_path("open/depth", "onnx/model.onnx")
        self.peer.fault(onnx, "cut", count=10, after=40_000)
        self.assertIsNone(self.ok("model_install", {"id": "depth"}))
        ranges = [dict((k.lower(), v) for k, v in r["headers"]).get("range")
                  for r in self.peer.requests(onnx)]
        self.assertEqual(ranges, [None, "bytes=40000-", "bytes=80000-", "bytes=120000-"])
        self.assertEqual(harness.sha256sum(os.path.join(self.models, "depth", "model.onnx")),
                         self.sha(self.onnx))

    def test_members_of_zip_packages_are_taken_out_by_name(self):
        member = os.urandom(30_000)
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("runtimes/x/extra.bin", member)
            z.writestr("README.md", "docs")
        package = buf.getvalue()
        cases = [
            ("the member", package, "runtimes/x/extra.bin", None),
            ("no such member", package, "runtimes/y/extra.bin",
             "extra.bin: в архиве нет «runtimes/y/extra.bin»"),
            ("not a zip archive", self.runtime_bytes, "runtimes/x/extra.bin",
             "extra.bin: архив не читается (Not a zip archive)"),
        ]
        for name, data, inside, want in cases:
            with self.subTest(name):
                for a in self.apps:
                    a.stop()
                shutil.rmtree(self.storage, ignore_errors=True)
                self.peer.reset()
                self.peer.file("/api/v2/package/Extra/1.0", data, host="packages.test")
                zipped = {"id": "zipped", "label": "Пакет", "role": "effect",
                          "manual_url": "https://hub.test/z",
                          "assets": [{"path": "extra.bin",
                                      "url": self.peer.url("packages.test", "/api/v2/package/Extra/1.0"),
                                      "member": inside, "sha256": self.sha(data), "size": len(data),
                                      "file_size": len(member)}]}
                self.start(models=[zipped])
                final = os.path.join(self.models, "zipped", "extra.bin")
                if want is None:
                    self.assertIsNone(self.ok("model_install", {"id": "zipped"}))
                    self.assertEqual(harness.sha256sum(final), hashlib.sha256(member).hexdigest())
                    self.assertEqual(self.leftovers("zipped"), [])
                else:
                    self.assertEqual(self.err("model_install", {"id": "zipped"}), want)
                    self.assertFalse(os.path.exists(final))
                    # Not retried: the download itself was sound.
                    self.assertEqual(len(self.peer.requests("/api/v2/package/Extra/1.0")), 1)

    def test_native_code_without_a_fixed_digest_is_not_installed(self):
        self.start(runtime_sha="")
        got = self.err("model_install", {"id": "depth"})
        self.assertIn("«libonnxruntime.so» — исполняемый код без закреплённой контрольной суммы", got)
        # Trying again cannot change that: the refusal names the folder the file is read from.
        self.assertTrue(got.endswith(" — файл в папку " + os.path.join(self.models, "depth", "libonnxruntime.so")), got)
        self.assertEqual(self.peer.requests(RUNTIME_PATH), [])

    def test_remove_during_an_install_is_refused_and_the_folder_stays_whole(self):
        # Real waits: the stalled body holds the install for a minute per attempt.
        self.start(time_scale=1)
        onnx = self.hub_path("open/depth", "onnx/model.onnx")
        # The body stalls after a few bytes; the peer's log shows when the install is under way.
        self.peer.fault(onnx, "stall_body", after=1000, seconds=600)
        call_until(self, "model_install", {"id": "depth"}, lambda: self.peer.requests(onnx),
                   "the install never asked for the file")
        self.assertEqual(self.err("model_remove", {"id": "depth"}),
                         "«Глубина» сейчас устанавливается — удалить можно после")
        self.assertEqual(self.err("model_install", {"id": "depth"}), "«Глубина» уже устанавливается")
        self.assertFalse(os.path.exists(os.path.join(self.models, "depth", "model.onnx")))
        self.assertTrue(os.path.isdir(os.path.join(self.models, "depth")))

    def test_a_stopped_install_keeps_its_part_and_the_next_one_resumes_it(self):
        # Real waits: with the test clock sped up the stall would end in a time-out first.
        self.start(time_scale=1)
        onnx = self.hub_path("open/depth", "onnx/model.onnx")
        self.peer.fault(onnx, "stall_body", after=1000, seconds=600)
        part = os.path.join(self.models, "depth", "model.onnx.part")
        got = stop_while_stalled(self, part, 1000, "model_install", {"id": "depth"}, "model:depth")
        self.assertEqual(got, (400, "dl:cancelled"))
        self.assertEqual(os.path.getsize(part), 1000)
        self.assertEqual(self.status("depth")["state"], "partial")
        self.assertEqual(self.events.progress()[-1]["error"], "dl:cancelled")
        # Nothing runs under the key any more.
        self.assertIs(self.ok("abort_job", {"key": "model:depth"}), False)
        self.assertIsNone(self.ok("model_install", {"id": "depth"}))
        ranges = [dict((k.lower(), v) for k, v in r["headers"]).get("range")
                  for r in self.peer.requests(onnx)]
        self.assertEqual(ranges, [None, "bytes=1000-"])
        self.assertEqual(harness.sha256sum(os.path.join(self.models, "depth", "model.onnx")),
                         self.sha(self.onnx))

    def test_refusals_before_any_file_work(self):
        self.start(root=False)
        cases = [
            ("models_status", {}, "storage root not set"),
            ("model_install", {"id": "depth"}, "storage root not set"),
            ("model_remove", {"id": "depth"}, "storage root not set"),
            ("model_install", {"id": "nope"}, "неизвестная модель: nope"),
            ("model_remove", {"id": "nope"}, "неизвестная модель: nope"),
            ("model_install", {"id": "pic"}, "mac:soon"),
        ]
        for name, args, want in cases:
            with self.subTest(name=name, **args):
                self.assertEqual(self.err(name, args), want)
        self.assertEqual(self.peer.requests(), [])

    def test_a_link_on_the_way_to_the_model_folder_is_never_followed(self):
        self.start()
        LINK = "на месте папки стоит ссылка — по ней программа не пишет"
        outside = os.path.join(self.root, "outside")
        for planted in ("_models", os.path.join("_models", "depth")):
            with self.subTest(planted):
                shutil.rmtree(outside, ignore_errors=True)
                os.makedirs(os.path.join(outside, "depth"))
                harness.write(os.path.join(outside, "depth", "mine.txt"), "the user's own")
                shutil.rmtree(self.models, ignore_errors=True)
                os.makedirs(os.path.join(self.storage, "files", "_models"), exist_ok=True)
                link = os.path.join(self.storage, "files", planted)
                if os.path.isdir(link):
                    os.rmdir(link)
                os.symlink(outside if planted == "_models" else os.path.join(outside, "depth"), link)
                before = sorted(os.walk(outside))
                self.assertEqual(self.err("model_install", {"id": "depth"}),
                                 f"{link}: {LINK}")
                self.assertEqual(self.err("model_remove", {"id": "depth"}),
                                 f"{os.path.join(self.models, 'depth')}: {LINK}")
                self.assertEqual(sorted(os.walk(outside)), before)
                self.assertEqual(self.hub_requests(), [])
                os.unlink(link)

    def test_remove_deletes_the_folder_once(self):
        self.start()
        self.assertIsNone(self.ok("model_install", {"id": "depth"}))
        self.assertIs(self.ok("model_remove", {"id": "depth"}), True)
        self.assertEqual(self.status("depth")["state"], "missing")
        self.assertFalse(os.path.exists(os.path.join(self.models, "depth")))
        self.assertIs(self.ok("model_remove", {"id": "depth"}), False)


class ToolInstalls(Base, Calls):
    call_timeout = 300
    ARCHIVE = "llama-b1-bin-ubuntu-x64.tar.gz"

    def setUp(self):
        super().setUp()
        self.peer = harness.start_peer(self)
        self.storage = os.path.join(self.root, "storage")
        self.folder = os.path.join(self.storage, "files", "_tools", "llama")
        self.page = self.peer.url("releases.test", "/ggml-org/llama.cpp/releases/tag/b1")
        self.name_archive(self.ARCHIVE)
        self.apps = []
        self.addCleanup(lambda: [a.stop() for a in self.apps])

    def name_archive(self, name):
        self.ARCHIVE = name
        self.maker_path = f"/assets/tools/llama/b1/{name}"
        self.release_path = f"/ggml-org/llama.cpp/releases/download/b1/{name}"

    def archive(self, files):
        """A GNU tar archive of {path: bytes or a file to copy}, with executables marked so."""
        work = os.path.join(self.root, "src-" + str(len(os.listdir(self.root))))
        for path, content in files.items():
            full = os.path.join(work, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            if isinstance(content, bytes):
                harness.write(full, content, "wb")
            else:
                shutil.copyfile(content, full)
            os.chmod(full, 0o755)
        out = os.path.join(self.root, f"{len(os.listdir(self.root))}.tar.gz")
        gnu_tar(work, out, *sorted({p.split("/")[0] for p in files}))
        return harness.read(out, "rb")

    # A small real program as the tool: coreutils' true answers --version.
    def good_archive(self):
        return self.archive({"build/bin/llama-server": "/bin/true",
                             "build/bin/llama-cli": "/bin/true",
                             "build/LICENSE": b"MIT\n"})

    def start(self, data, catalogue=True, root=True, time_scale=TIME_SCALE):
        tools = [{"id": "llama", "title": "Движок llama.cpp", "exe": "llama-server",
                  "page": self.page,
                  "build": {"build": "b1", "archive": self.ARCHIVE,
                            "sha256": hashlib.sha256(data).hexdigest(), "size": len(data),
                            "release_url": self.peer.url("releases.test", self.release_path)}},
                 {"id": "sd", "title": "Движок stable-diffusion.cpp", "exe": "sd-cli",
                  "page": self.page, "build": None}]
        path = os.path.join(self.root, "catalogue.json")
        harness.write(path, json.dumps({"tools": tools}))
        extra = {"catalogue": path} if catalogue else {}
        self.app = Headless(self.peer.env(self.env, time_scale=time_scale, **extra))
        self.apps.append(self.app)
        self.events = Progress(self.app)
        if root:
            self.assertIsNone(self.ok("init_storage_root", {"path": self.storage}))

    def status(self):
        return {t["id"]: t for t in self.ok("tools_status")}

    def test_install_puts_the_program_in_place_and_status_shows_its_build(self):
        data = self.good_archive()
        self.peer.file(self.maker_path, data, host="maker.test")
        self.start(data)
        exe = os.path.join(self.folder, "llama-server")
        self.assertEqual(self.ok("tool_install", {"id": "llama"}), exe)
        self.assertEqual(harness.sha256sum(exe), harness.sha256sum("/bin/true"))
        self.assertEqual(stat.S_IMODE(os.stat(exe).st_mode), 0o755)
        # Only the wanted program; no other program, no documents, no working files.
        self.assertEqual(sorted(os.listdir(self.folder)), ["_version", "llama-server"])
        self.assertEqual(harness.read(os.path.join(self.folder, "_version")), "b1")
        st = self.status()
        self.assertEqual(st["llama"], {"id": "llama", "label": "Движок llama.cpp", "state": "ready",
                                       "exe": exe, "version": "b1", "pinned": "b1"})
        self.assertEqual((st["sd"]["state"], st["sd"]["pinned"]), ("missing", ""))
        [req] = self.peer.requests(self.maker_path)
        self.assertEqual(dict((k.lower(), v) for k, v in req["headers"])["user-agent"],
                         "Vorn-Rozirari")
        self.events.wait_progress(lambda ev: ev and ev[-1]["done"] == 1, "the one file done")
        ev = self.events.progress()
        self.assertEqual(ev[0], {"model": "llama", "asset": "Движок llama.cpp", "ratio": 0.0,
                                 "done": 0, "total": 1, "error": None})
        self.assertEqual(ev[-1]["ratio"], 1.0)

    def test_the_second_address_and_its_redirect_stand_in_for_a_missing_first(self):
        data = self.good_archive()
        self.peer.file("/_cdn" + self.release_path, data)
        self.start(data)
        self.assertTrue(self.ok("tool_install", {"id": "llama"}).endswith("/llama-server"))
        self.assertEqual(len(self.peer.requests(self.maker_path)), 1)
        self.assertEqual(len(self.peer.requests("/_cdn" + self.release_path)), 1)
        report = self.ok("net_report")
        self.assertIn(f"{self.ARCHIVE}: maker.test:{self.peer.port()} не отдал (http:404), "
                      "следующий адрес", report)
        self.assertIn(f"{self.ARCHIVE}: получен с releases.test:{self.peer.port()}, sha256 сошлась",
                      report)

    def test_failures_give_the_installers_text_and_leave_no_tool(self):
        good = self.good_archive()
        cases = [
            ("404 then 403", good, [(self.release_path, dict(fault="status", status=403))],
             f"сервер ответил 403 — поставьте вручную: {self.page}"),
            ("digest mismatch at both", good,
             [(self.maker_path, dict(fault="wrong_digest")),
              (self.release_path, dict(fault="wrong_digest"))],
             f"dl:sum:{self.ARCHIVE}"),
            ("a longer archive at both", good,
             [(self.maker_path, dict(fault="wrong_length", delta=10)),
              (self.release_path, dict(fault="wrong_length", delta=10))],
             f"dl:sum:{self.ARCHIVE}"),
            ("a program that does not run",
             self.archive({"b/llama-server": b"#!/bin/sh\nexit 3\n"}), [], "tool:norun:llama"),
            ("no such program", self.archive({"b/llama-cli": "/bin/true"}), [],
             f"в архиве не нашлось программ — поставьте вручную: {self.page}"),
            ("only a library", self.archive({"b/libggml.dylib": b"lib"}), [],
             f"в архиве нет llama-server — поставьте вручную: {self.page}"),
            ("a program without the library it needs",
             self.archive({"b/llama-server": self.linked("llama-server")}), [],
             "tool:norun:llama"),
            # Hosts that send on and on stop at the build's size, a bomb at the unpacking's cap.
            ("an endless body at both", good,
             [(self.maker_path, dict(fault="endless", limit=256 << 20)),
              (self.release_path, dict(fault="endless", limit=256 << 20))],
             f"dl:sum:{self.ARCHIVE}"),
            ("a bomb", self.archive({"b/llama-server": bytes(256 << 20)}), [],
             "архив разворачивается больше чем в %d байт — распаковка остановлена" % (64 << 20)),
        ]
        for name, data, faults, want in cases:
            with self.subTest(name):
                self.peer.reset()
                for a in self.apps:
                    a.stop()
                shutil.rmtree(self.storage, ignore_errors=True)
                served = name != "404 then 403"
                if served or faults:
                    self.peer.file(self.release_path, data, host="releases.test")
                if served and name != "digest mismatch at both":
                    self.peer.file(self.maker_path, data, host="maker.test")
                elif name == "digest mismatch at both":
                    self.peer.file(self.maker_path, data, host="maker.test")
                for path, f in faults:
                    self.peer.fault(path, **f)
                self.start(data)
                self.assertEqual(self.err("tool_install", {"id": "llama"}), want)
                self.assertEqual(self.status()["llama"]["state"], "missing")
                self.assertEqual(os.listdir(self.folder), [])
                for path, f in faults:
                    if f["fault"] == "endless":
                        [entry] = self.peer.requests(path)
                        self.assertLess(entry["sent"], len(data) + (32 << 20), path)

    def test_a_link_on_the_way_to_the_tool_folder_refuses_the_install(self):
        data = self.good_archive()
        self.peer.file(self.maker_path, data, host="maker.test")
        self.start(data)
        outside = os.path.join(self.root, "outside")
        tools = os.path.join(self.storage, "files", "_tools")
        for planted in (tools, self.folder):
            with self.subTest(planted):
                shutil.rmtree(os.path.join(self.storage, "files"), ignore_errors=True)
                shutil.rmtree(outside, ignore_errors=True)
                # The user's own server in a folder of their own.
                mine = outside if planted == self.folder else os.path.join(outside, "llama")
                os.makedirs(mine)
                harness.write(os.path.join(mine, "llama-server"), "#!/bin/sh\necho mine\n")
                os.chmod(os.path.join(mine, "llama-server"), 0o755)
                os.makedirs(os.path.dirname(planted), exist_ok=True)
                os.symlink(outside, planted)
                before = sorted((d, sorted(n), harness.read(os.path.join(d, n[0])) if n else "")
                                for d, _, n in os.walk(outside))
                self.assertEqual(self.status()["llama"]["state"], "missing")
                self.assertEqual(self.err("tool_install", {"id": "llama"}),
                                 f"«Движок llama.cpp» не ставится: {planted}: на месте папки стоит "
                                 "ссылка — по ней программа не пишет")
                after = sorted((d, sorted(n), harness.read(os.path.join(d, n[0])) if n else "")
                               for d, _, n in os.walk(outside))
                self.assertEqual(after, before)
                self.assertEqual(self.peer.requests(self.maker_path), [])

    def linked(self, name):
        """The path of a program that starts only with libgreet.so.1 beside it."""
        folder = os.path.join(self.root, "linked")
        if not os.path.exists(os.path.join(folder, name)):
            linked_program(folder, name, os.path.join(self.root, "linked-src"))
        return os.path.join(folder, name)

    def test_a_program_and_the_libraries_it_ships_are_installed_and_it_starts(self):
        ran = os.path.join(self.root, "ran.txt")
        self.env["GREET_RAN"] = ran
        self.env.pop("LD_LIBRARY_PATH", None)
        tree = os.path.join(self.root, "tree")
        bin_dir = os.path.join(tree, "build", "bin")
        linked_program(bin_dir, "llama-server", os.path.join(self.root, "greet-src"))
        shutil.copyfile("/bin/true", os.path.join(bin_dir, "llama-cli"))
        os.chmod(os.path.join(bin_dir, "llama-cli"), 0o755)
        harness.write(os.path.join(tree, "build", "LICENSE"), "MIT\n")
        harness.write(os.path.join(tree, "build", "include", "greet.h"), "const char *greeting(void);\n")
        # GNU tar keeps the library links as links; zip follows them and stores files.
        cases = [("tar", "llama-b1-bin-ubuntu-x64.tar.gz",
                  lambda out: gnu_tar(tree, out, "build")),
                 ("zip", "llama-b1-bin-ubuntu-x64.zip",
                  lambda out: subprocess.run(["zip", "-q", "-r", out, "build"], cwd=tree,
                                             check=True))]
        for kind, name, pack in cases:
            with self.subTest(kind):
                for a in self.apps:
                    a.stop()
                self.peer.reset()
                shutil.rmtree(self.storage, ignore_errors=True)
                if os.path.exists(ran):
                    os.remove(ran)
                out = os.path.join(self.root, name)
                pack(out)
                data = harness.read(out, "rb")
                self.name_archive(name)
                self.peer.file(self.maker_path, data, host="maker.test")
                self.start(data)
                exe = os.path.join(self.folder, "llama-server")
                self.assertEqual(self.ok("tool_install", {"id": "llama"}), exe)
                # The program and every name of its library; no other program, no documents,
                # no headers.
                self.assertEqual(sorted(os.listdir(self.folder)),
                                 ["_version", "libgreet.so", "libgreet.so.1", "libgreet.so.1.2.3",
                                  "llama-server"])
                if kind == "tar":
                    self.assertEqual(os.readlink(os.path.join(self.folder, "libgreet.so.1")),
                                     "libgreet.so.1.2.3")
                # The test run started it with its library loaded.
                self.assertEqual(harness.read(ran), "greet 1.2.3 --version\n")
                r = subprocess.run([exe], capture_output=True, text=True, timeout=120,
                                   cwd=self.root, env=self.env)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "greet 1.2.3\n", ""))

    def test_a_part_file_is_resumed_only_from_the_address_it_came_from(self):
        data = self.good_archive()
        self.peer.file(self.maker_path, data, host="maker.test")
        maker_url = self.peer.url("maker.test", self.maker_path)
        cases = [
            ("another address", "https://elsewhere.test/x.tar.gz", None),
            ("the same address", maker_url, "bytes=1000-"),
        ]
        for name, side, want_range in cases:
            with self.subTest(name):
                for a in self.apps:
                    a.stop()
                shutil.rmtree(self.storage, ignore_errors=True)
                self.start(data)
                harness.write(os.path.join(self.folder, "_archive.part"), data[:1000], "wb")
                harness.write(os.path.join(self.folder, "_archive.url"), side + "\n")
                since = self.peer.log()[-1]["id"] if self.peer.log() else 0
                self.assertTrue(self.ok("tool_install", {"id": "llama"}).endswith("/llama-server"))
                [req] = [r for r in self.peer.log(path=self.maker_path, since=since)]
                self.assertEqual(dict((k.lower(), v) for k, v in req["headers"]).get("range"),
                                 want_range)
                self.assertEqual(harness.sha256sum(os.path.join(self.folder, "llama-server")),
                                 harness.sha256sum("/bin/true"))

    def test_a_connection_cut_three_times_is_resumed_to_one_install(self):
        data = self.good_archive()
        self.peer.file(self.maker_path, data, host="maker.test")
        self.peer.fault(self.maker_path, "cut", count=3, after=len(data) // 5)
        self.start(data)
        self.assertTrue(self.ok("tool_install", {"id": "llama"}).endswith("/llama-server"))
        self.assertEqual(len(self.peer.requests(self.maker_path)), 4)
        self.assertEqual(self.peer.requests(self.release_path), [])

    def test_a_stopped_install_tries_no_other_address_and_resumes_next_time(self):
        data = self.good_archive()
        self.peer.file(self.maker_path, data, host="maker.test")
        self.peer.fault(self.maker_path, "stall_body", after=len(data) // 2, seconds=600)
        # Real waits, or the stall would end in a time-out before the stop.
        self.start(data, time_scale=1)
        part = os.path.join(self.folder, "_archive.part")
        got = stop_while_stalled(self, part, len(data) // 2, "tool_install", {"id": "llama"},
                                 "tool:llama")
        self.assertEqual(got, (400, "dl:cancelled"))
        self.assertEqual(self.peer.requests(self.release_path), [])
        self.assertEqual(os.path.getsize(part), len(data) // 2)
        self.assertEqual(self.status()["llama"]["state"], "missing")
        self.assertTrue(self.ok("tool_install", {"id": "llama"}).endswith("/llama-server"))
        ranges = [dict((k.lower(), v) for k, v in r["headers"]).get("range")
                  for r in self.peer.requests(self.maker_path)]
        self.assertEqual(ranges, [None, f"bytes={len(data) // 2}-"])

    def test_a_stop_during_the_test_run_puts_nothing_in_place(self):
        held = os.path.join(self.root, "probe-started")
        release = os.path.join(self.root, "probe-release")
        # The tool's test run notes its start and waits until the test lets it end.
        script = (f"#!/bin/sh\n: > '{held}'\n"
                  f"while [ ! -e '{release}' ]; do sleep 0.05; done\necho 'version b1'\n").encode()
        data = self.archive({"build/bin/llama-server": script})
        self.peer.file(self.maker_path, data, host="maker.test")
        self.start(data)
        t, result = call_until(self, "tool_install", {"id": "llama"}, lambda: os.path.exists(held),
                               "the test run never started")
        self.assertIs(self.ok("abort_job", {"key": "tool:llama"}), True)
        harness.write(release, "")
        t.join(120)
        self.assertFalse(t.is_alive(), "the install did not end")
        self.assertEqual(result["got"], (400, "dl:cancelled"))
        self.assertEqual(sorted(os.listdir(self.folder)), [])
        self.assertEqual(self.status()["llama"]["state"], "missing")

    def test_refusals_before_any_download(self):
        self.start(b"", root=False)
        cases = [
            ("tools_status", {}, "storage root not set"),
            ("tool_install", {"id": "llama"}, "storage root not set"),
            ("tool_install", {"id": "Llama"}, "неизвестный инструмент: Llama"),
            ("tool_install", {"id": "sd"}, "mac:soon"),
        ]
        for name, args, want in cases:
            with self.subTest(name=name, **args):
                self.assertEqual(self.err(name, args), want)
        # The built-in table fixes no digest for this platform's archive: native code is not
        # fetched unchecked.
        self.start(b"", catalogue=False)
        got = self.err("tool_install", {"id": "llama"})
        self.assertTrue(got.startswith("«Движок llama.cpp»: контрольная сумма сборки не закреплена — "
                                       "автоматически не ставится, поставьте вручную: "
                                       "https://github.com/ggml-org/llama.cpp/releases/tag/b11149"
                                       " — программа в папку "), got)
        # The folder named is the one the status reads the engine from.
        [llama] = [t for t in self.ok("tools_status") if t["id"] == "llama"]
        self.assertTrue(got.endswith(" — программа в папку " + llama["exe"]), (got, llama))
        self.assertEqual(self.peer.requests(), [])


if __name__ == "__main__":
    harness.main()
