#!/usr/bin/env python3
"""Quotes, reference data, audio jobs and video jobs of the maker's AI service through the real
program's bridge, against the local peer over TLS: the queries and bodies as the peer logged them,
answers read leniently, refusals with their retry hints, sounds and clips made by Debian's ffmpeg
stored in the media folder and read back by ffprobe, and job ids that cannot move a keyed request.

usage: agg_media_test.py VORN_EXECUTABLE"""
import base64
import json
import os
import shutil
import subprocess
import urllib.parse

import agg_test
import harness
from agg_test import KEY, accept_offer, put_key

PRICE, AUDIO_PRICE, VIDEO_PRICE = "/v1/ai/price", "/v1/ai/audio/price", "/v1/ai/video/price"
STATS, CAPS = "/v1/models/avg-cost", "/v1/ai/capabilities"
AUDIO, VIDEO = "/v1/ai/audio", "/v1/ai/video"
NO_KEY = {"code": 401, "message": "ключ аккаунта не сохранён — войдите в аккаунт",
          "retry_after_seconds": 0}


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True)


def probe(path):
    """ffprobe's streams of a file: [(codec type, codec name)]."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name",
                          "-of", "json", path], check=True, capture_output=True, text=True).stdout
    return [(s["codec_type"], s["codec_name"]) for s in json.loads(out)["streams"]]


def err(code, message, retry=0):
    return {"code": code, "message": message, "retry_after_seconds": retry}


class Media(agg_test.Service):
    """One peer and one program with a storage root for the class, time running as it does for
    the user; each test resets the peer and uses idempotency keys of its own."""

    scale = 1

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.store = os.path.join(cls.root, "store")
        os.makedirs(cls.store)
        status, got = cls.app.call("init_storage_root", {"path": cls.store})
        assert status == 200, got
        cls.media = os.path.join(cls.store, "files", "_media")
        fx = os.path.join(cls.root, "fixtures")
        os.makedirs(fx)
        cls.wav = os.path.join(fx, "tone.wav")
        cls.ogg = os.path.join(fx, "tone.ogg")
        cls.mp4 = os.path.join(fx, "clip.mp4")
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", cls.wav)
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=660:duration=0.5", "-c:a", "libvorbis", cls.ogg)
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-pix_fmt", "yuv420p",
               cls.mp4)

    def sent(self, path):
        return self.peer.requests(path)

    def query(self, path):
        """The query of the one request to the path, as Python's form reader reads it back."""
        [entry] = self.sent(path)
        return urllib.parse.parse_qsl(urllib.parse.urlsplit(entry["target"]).query,
                                      keep_blank_values=True)

    def media_files(self):
        return sorted(os.listdir(self.media)) if os.path.isdir(self.media) else []


class Quotes(Media):
    def test_query_values_arrive_as_given_and_add_no_parameter(self):
        odd = "a&b=c d+e#ф"
        self.ok("agg_price", {"req": {"model": odd, "quality": "выс", "size": "1024 x 1024",
                                      "shape": "=", "references": -3, "other": [1]}})
        self.assertEqual(self.query(PRICE), [("model", odd), ("quality", "выс"),
                                             ("size", "1024 x 1024"), ("shape", "="),
                                             ("references", "0")])
        self.peer.reset()
        self.ok("agg_price", {"req": {"model": "m"}})
        self.assertEqual(self.query(PRICE), [("model", "m"), ("quality", ""), ("size", ""),
                                             ("shape", ""), ("references", "0")])
        cases = [
            (AUDIO_PRICE, "agg_audio_price", {"model": odd, "characters": 0}, [("model", odd)]),
            (AUDIO_PRICE, "agg_audio_price", {"model": "m", "characters": -2}, [("model", "m")]),
            (AUDIO_PRICE, "agg_audio_price", {"model": "m", "characters": 7},
             [("model", "m"), ("characters", "7")]),
            (VIDEO_PRICE, "agg_video_price", {"model": odd}, [("model", odd), ("duration", "0")]),
            (VIDEO_PRICE, "agg_video_price", {"model": "m", "duration": -4, "resolution": "",
                                              "aspect_ratio": ""},
             [("model", "m"), ("duration", "0")]),
            (VIDEO_PRICE, "agg_video_price", {"model": "m", "duration": 5, "resolution": " ",
                                              "aspect_ratio": "16:9"},
             [("model", "m"), ("duration", "5"), ("resolution", " "), ("aspect_ratio", "16:9")]),
        ]
        for path, name, req, want in cases:
            with self.subTest(name=name, req=req):
                self.peer.reset()
                self.ok(name, {"req": req})
                self.assertEqual(self.query(path), want)

    def test_fractions_are_refused_before_anything_is_sent(self):
        for name, req, cause in [
            ("agg_price", {"model": "m", "references": 2.5},
             "invalid type: floating point `2.5`, expected i64"),
            ("agg_video_price", {"model": "m", "duration": 5.0},
             "invalid type: floating point `5.0`, expected i64"),
            ("agg_audio_price", {"characters": 3}, "missing field `model`"),
        ]:
            with self.subTest(name):
                self.assertEqual(self.err(name, {"req": req}),
                                 f"invalid args `req` for command `{name}`: {cause}")
        self.assertEqual(self.sent(None), [])

    def test_answers_are_read_leniently(self):
        defaults = {
            PRICE: ("agg_price", {"priced": False, "tokens": 0.0, "token_rate_kopecks": 0,
                                  "price_kopecks": 0, "reason": ""}),
            AUDIO_PRICE: ("agg_audio_price", {"priced": False, "tokens": 0.0, "price_kopecks": 0,
                                              "token_rate_kopecks": 0, "characters": 0,
                                              "reason": ""}),
            VIDEO_PRICE: ("agg_video_price", {"priced": False, "max_tokens": 0.0,
                                              "max_price_kopecks": 0, "billable_seconds": 0.0,
                                              "durations": [], "resolutions": [],
                                              "aspect_ratios": [], "token_rate_kopecks": 0,
                                              "reason": ""}),
        }
        for path, (name, want) in defaults.items():
            for kind in ("not_json", "empty", "wrong_shape"):
                with self.subTest(name=name, body=kind):
                    self.peer.fault(path, "bad_body", kind=kind)
                    got = self.ok(name, {"req": {"model": "m"}})
                    self.assertEqual(got, want)
                    self.assertEqual(list(got), list(want))
        self.peer.answer(VIDEO_PRICE, json={
            "priced": True, "max_tokens": 12, "max_price_kopecks": 2.5, "billable_seconds": 4.5,
            "durations": [5, 10.0, "15", 20], "resolutions": ["720p", "", 3],
            "aspect_ratios": "16:9", "token_rate_kopecks": 3, "reason": "ok"})
        self.assertEqual(self.ok("agg_video_price", {"req": {"model": "m"}}), {
            "priced": True, "max_tokens": 12.0, "max_price_kopecks": 0, "billable_seconds": 4.5,
            "durations": [5, 20], "resolutions": ["720p", ""], "aspect_ratios": [],
            "token_rate_kopecks": 3, "reason": "ok"})
        # A quote the service did not price is an answer like any other.
        self.peer.answer(PRICE, json={"priced": False, "reason": "нет цены", "tokens": 1.5,
                                      "price_kopecks": 2 ** 63})
        self.assertEqual(self.ok("agg_price", {"req": {"model": "m"}}),
                         {"priced": False, "tokens": 1.5, "token_rate_kopecks": 0,
                          "price_kopecks": 0, "reason": "нет цены"})

    def test_refusals_carry_the_retry_hint_each_quote_reads(self):
        limit = "лимит генераций достигнут"
        rows = [
            # status, body, headers -> retry for agg_price, for the audio and video quotes
            (429, {"retry_after_seconds": 12}, {"Retry-After": "30"}, 0, 12),
            (429, {"retry_after_seconds": -5}, {}, 0, 0),
            (429, {"detail": "подождите"}, {"Retry-After": "30"}, 0, 0),
            (451, {"retry_after_seconds": 30, "error": "rkn_pending", "message": " ждём "}, {},
             0, 0),
        ]
        for status, body, headers, price_retry, other_retry in rows:
            message = {429: limit + (": подождите" if "detail" in body else ""),
                       451: "rkn_pending:ждём"}[status]
            for path, name, retry in ((PRICE, "agg_price", price_retry),
                                      (AUDIO_PRICE, "agg_audio_price", other_retry),
                                      (VIDEO_PRICE, "agg_video_price", other_retry)):
                with self.subTest(name=name, status=status, body=body):
                    self.peer.answer(path, status=status, json=body, headers=headers, times=1)
                    self.assertEqual(self.err(name, {"req": {"model": "m"}}),
                                     err(status, message, retry))
        # Twice: the client tries a pooled connection that died unanswered once more (a fault
        # left over goes with the next test's reset).
        self.peer.fault(PRICE, "close", count=2)
        got = self.err("agg_price", {"req": {"model": "m"}})
        self.assertEqual(got["code"], 0)
        self.assertTrue(got["message"].startswith("цена недоступна: "), got)

    def test_the_peer_prices_what_was_asked(self):
        got = self.ok("agg_video_price", {"req": {"model": "v-1", "duration": 5}})
        self.assertEqual((got["priced"], got["max_tokens"], got["durations"]), (True, 2000.0, [5, 10]))
        self.assertEqual(self.ok("agg_price", {"req": {"model": "m-1", "references": 2}})["tokens"],
                         1500.0)


class Reference(Media):
    def test_statistics(self):
        got = self.ok("agg_model_stats")
        self.assertEqual(got, [{"model": "m-1", "avg_tokens": 1200.0},
                               {"model": "v-1", "avg_tokens": 30500.5}])
        self.assertIsInstance(got[0]["avg_tokens"], float)
        models = [{"model": "a", "avg_tokens": 1}, {"model": "", "avg_tokens": 2},
                  {"avg_tokens": 3}, {"model": "b", "avg_tokens": "4"}, 5,
                  {"model": "c", "avg_tokens": 2.5, "extra": True}]
        cases = [
            ("rows skipped", {"json": {"models": models}},
             [{"model": "a", "avg_tokens": 1.0}, {"model": "c", "avg_tokens": 2.5}]),
            ("no models", {"json": {}}, []),
            ("models an object", {"json": {"models": {"model": "a", "avg_tokens": 1}}}, []),
            ("an HTML page", {"body": "<html>ok</html>",
                              "headers": {"Content-Type": "text/html"}}, []),
            ("another charset", {"body_b64": base64.b64encode(json.dumps(
                {"models": [{"model": "модель", "avg_tokens": 7}]},
                ensure_ascii=False).encode("cp1251")).decode(),
                "headers": {"Content-Type": "application/json; charset=windows-1251"}},
             [{"model": "модель", "avg_tokens": 7.0}]),
            ("an unknown charset", {"body": json.dumps({"models": [{"model": "ё", "avg_tokens": 1}]},
                                                       ensure_ascii=False),
                                    "headers": {"Content-Type": "application/json; charset=x-no"}},
             [{"model": "ё", "avg_tokens": 1.0}]),
        ]
        for what, desc, want in cases:
            with self.subTest(what):
                self.peer.answer(STATS, times=1, **desc)
                self.assertEqual(self.ok("agg_model_stats"), want)
        self.peer.answer(STATS, status=401, json={"detail": "ключ отозван"}, times=1)
        self.assertEqual(self.err("agg_model_stats"),
                         "ключ аккаунта не принят — войдите в аккаунт заново: ключ отозван")
        [entry] = self.sent(STATS)[-1:]
        self.assertNotIn("x-vorn-key", {k.lower() for k, _ in entry["headers"]})

    def test_capabilities(self):
        import maker
        self.assertEqual(self.ok("agg_capabilities"), maker.AI_CAPABILITIES)
        for value in ([1, {"a": None}], "строка", None):
            self.peer.answer(CAPS, json=value, times=1)
            self.assertEqual(self.ok("agg_capabilities"), value)
        self.peer.answer(CAPS, status=500, json={"detail": "упало"}, times=1)
        self.assertEqual(self.err("agg_capabilities"), "справочник возможностей: 500")
        for kind in ("empty", "not_json"):
            self.peer.fault(CAPS, "bad_body", kind=kind)
            got = self.err("agg_capabilities")
            self.assertTrue(got.startswith("справочник возможностей не разобрался: "), got)
        self.peer.fault(CAPS, "close", count=2)
        self.assertTrue(self.err("agg_capabilities").startswith(
            "справочник возможностей недоступен: "))


class TimeOuts(Media):
    """Answers held at the peer past each command's own time-out, which the test network's
    time_scale shortens: whenever it fires, the command ends with its transport failure."""

    scale = 20

    def test_each_command_gives_up_with_its_own_failure(self):
        cases = [
            (PRICE, "agg_price", {"req": {"model": "m"}}, "цена недоступна: "),
            (VIDEO_PRICE, "agg_video_price", {"req": {"model": "m"}}, "цена недоступна: "),
            (STATS, "agg_model_stats", None, "сводка недоступна: "),
            (CAPS, "agg_capabilities", None, "справочник возможностей недоступен: "),
            (VIDEO + "/j-slow", "agg_video_status", {"jobId": "j-slow"}, "сервер недоступен: "),
            (VIDEO, "agg_video_start", video_start("k-slow"), "сервер недоступен: "),
        ]
        for path, name, args, want in cases:
            with self.subTest(name):
                self.peer.fault(path, "stall_head", seconds=600)
                got = self.err(name, args)
                message = got if isinstance(got, str) else got["message"]
                self.assertTrue(message.startswith(want) and message != want, got)
                self.peer.ctl("POST", "/release_stalls")


def audio_req(key, kind="transcribe", **extra):
    return {"req": {"idempotency_key": key, "kind": kind, "model": "a-1", **extra}}


class Audio(Media):
    def body(self, key):
        [entry] = [e for e in self.sent(AUDIO) if json.loads(e["body"])["idempotency_key"] == key]
        headers = {k.lower() for k, _ in entry["headers"]}
        self.assertFalse(headers & {"x-vorn-key", "idempotency-key", "authorization"}, headers)
        return json.loads(entry["body"])

    def put_media(self, name, source):
        os.makedirs(self.media, exist_ok=True)
        shutil.copyfile(source, os.path.join(self.media, name))

    def test_a_sound_travels_whole_in_the_body(self):
        got = self.ok("agg_audio", audio_req("k-wav", audio_ref="  " + self.wav + " ",
                                             params={"lang": "ru", "audio": "старое"}))
        size = os.path.getsize(self.wav)
        self.assertEqual(got, {"audio": "", "text": f"распознано {size} байт", "characters": 0,
                               "seconds": 1.5, "tokens_charged": 3.0, "credits_charged": 1,
                               "credits_left": 99, "token_rate_kopecks": 10})
        body = self.body("k-wav")
        self.assertEqual(set(body), {"key", "idempotency_key", "kind", "model", "params"})
        self.assertEqual(body["key"], KEY)
        sent = os.path.join(self.root, "sent.wav")
        with open(sent, "wb") as f:
            f.write(base64.b64decode(body["params"]["audio"], validate=True))
        subprocess.run(["cmp", sent, self.wav], check=True)
        self.assertEqual((body["params"]["lang"], body["params"]["format"]), ("ru", "wav"))

        self.put_media("x.OGG", self.ogg)
        cases = [
            ("k-ogg", "local-media://x.OGG", "", "ogg"),
            ("k-dot", "local-media://x.OGG", " .MP3", "mp3"),
            ("k-blankfmt", "local-media://x.OGG", "  ", "ogg"),
        ]
        for key, ref, fmt, want in cases:
            with self.subTest(key):
                self.ok("agg_audio", audio_req(key, audio_ref=ref, format=fmt))
                body = self.body(key)
                self.assertEqual(body["params"]["format"], want)
                with open(self.ogg, "rb") as f:
                    self.assertEqual(base64.b64decode(body["params"]["audio"]), f.read())
        # Params that are no object carry no sound; another kind reads no file.
        self.call("agg_audio", audio_req("k-array", audio_ref=self.wav, params=[1]))
        self.assertEqual(self.body("k-array")["params"], [1])
        self.peer.file("/_ai/sound", open(self.ogg, "rb").read(), content_type="audio/ogg")
        self.ok("agg_audio", audio_req("k-case", kind="Transcribe", audio_ref="/nowhere"))
        self.assertEqual(self.body("k-case")["params"], {})

    def test_a_returned_sound_is_stored_once_in_the_media_folder(self):
        with open(self.ogg, "rb") as f:
            ogg = f.read()
        self.peer.file("/_ai/sound", ogg, content_type="audio/ogg")
        first = self.ok("agg_audio", audio_req("k-say-1", kind="speech", params={"text": "привет"}))
        self.assertEqual(self.body("k-say-1")["params"], {"text": "привет"})
        self.assertTrue(first["audio"].startswith("local-media://"), first)
        name = first["audio"][len("local-media://"):]
        self.assertTrue(name.endswith(".ogg"), name)
        stored = os.path.join(self.media, name)
        subprocess.run(["cmp", stored, self.ogg], check=True)
        self.assertEqual(probe(stored), [("audio", "vorbis")])
        second = self.ok("agg_audio", audio_req("k-say-2", kind="speech"))
        self.assertEqual(second["audio"], first["audio"])
        self.assertEqual([n for n in self.media_files() if n.endswith(".ogg")], [name])
        # The stored sound is the next job's input.
        self.ok("agg_audio", audio_req("k-again", audio_ref=first["audio"]))
        self.assertEqual(base64.b64decode(self.body("k-again")["params"]["audio"]), ogg)
        for mime, ext in (("audio/x-wav", ".wav"), ("audio/mpeg", ".mp3"), ("audio/flac", ".flac")):
            with self.subTest(mime):
                self.peer.answer(AUDIO, times=1, json={"result": {
                    "audio_b64": base64.b64encode(mime.encode()).decode(), "mime_type": mime,
                    "text": "и текст"}})
                got = self.ok("agg_audio", audio_req("k-mime " + mime, kind="speech"))
                self.assertTrue(got["audio"].endswith(ext), got)
                self.assertEqual(got["text"], "и текст")

    def test_sound_faults(self):
        empty = os.path.join(self.root, "empty.wav")
        open(empty, "wb").close()
        self.put_media("tone.wav", self.wav)
        refused = [
            ("empty file", {"audio_ref": empty}, err(0, "файл звука пуст")),
            ("no sound", {"audio_ref": " \t"}, err(0, "нечего расшифровывать: звук не выбран")),
            ("no file", {"audio_ref": os.path.join(self.root, "none.wav")},
             err(0, "звук не прочитался: No such file or directory (os error 2)")),
        ]
        for name in ("../x", "a/tone.wav", "..\\tone.wav", ".", "..", ""):
            refused.append(("name " + name, {"audio_ref": "local-media://" + name},
                            err(0, "звук не прочитался: недопустимое имя файла")))
        for what, extra, want in refused:
            with self.subTest(what):
                self.assertEqual(self.err("agg_audio", audio_req("k-refused", **extra)), want)
        self.assertEqual(self.sent(AUDIO), [])
        answers = [
            ("bad base64", {"result": {"audio_b64": "@@@"}}, "звук пришёл нечитаемым: "),
            ("empty sound", {"result": {"audio_b64": "  "}}, "сервер отдал пустой звук"),
        ]
        for what, body, want in answers:
            with self.subTest(what):
                self.peer.answer(AUDIO, json=body, times=1)
                got = self.err("agg_audio", audio_req("k-" + what, kind="speech"))
                self.assertEqual(got["code"], 0, got)
                if want.endswith(": "):
                    self.assertTrue(got["message"].startswith(want) and got["message"] != want, got)
                else:
                    self.assertEqual(got["message"], want)
        self.peer.file("/_ai/sound", b"RIFF-and-more", content_type="audio/wav")
        self.peer.fault(AUDIO, "cut")
        before = self.media_files()
        got = self.err("agg_audio", audio_req("k-cut", kind="speech"))
        self.assertTrue(got["message"].startswith("связь оборвалась: "), got)
        self.assertEqual(self.media_files(), before)
        self.peer.fault(AUDIO, "bad_body", kind="not_json")
        self.assertEqual(self.ok("agg_audio", audio_req("k-notjson", kind="speech")),
                         {"audio": "", "text": "", "characters": 0, "seconds": 0.0,
                          "tokens_charged": None, "credits_charged": 0, "credits_left": 0,
                          "token_rate_kopecks": 0})

    def test_refusals_and_their_retry_hints(self):
        rows = [
            (429, {"retry_after_seconds": 12}, {"Retry-After": "30"}, 12),
            (429, {"retry_after_seconds": 0}, {"Retry-After": "30"}, 30),
            (429, {}, {"Retry-After": "-4"}, 0),
            (451, {"retry_after_seconds": 30}, {"Retry-After": "30"}, 0),
        ]
        for start in (False, True):
            for status, body, headers, retry in rows:
                with self.subTest(start=start, status=status, body=body, headers=headers):
                    path = VIDEO if start else AUDIO
                    self.peer.answer(path, method="POST", status=status, json=body,
                                     headers=headers, times=1)
                    key = f"k-retry-{start}-{status}-{retry}"
                    got = (self.err("agg_video_start", {"req": {"idempotency_key": key,
                                                                "model": "v-1"}}) if start
                           else self.err("agg_audio", audio_req(key, kind="speech")))
                    self.assertEqual((got["code"], got["retry_after_seconds"]), (status, retry))
        self.peer.fault(AUDIO, "close", count=2)
        got = self.err("agg_audio", audio_req("k-closed", kind="speech"))
        self.assertTrue(got["message"].startswith("сервер недоступен: "), got)


def video_start(key, **extra):
    return {"req": {"idempotency_key": key, "model": "v-1", **extra}}


class Video(Media):
    def start_done(self, key, file):
        job = self.ok("agg_video_start", video_start(key))["job_id"]
        self.peer.ctl("POST", "/ai-video", {"job_id": job, "status": "done", "file": file})
        return job

    def test_a_job_from_start_to_its_clip(self):
        started = self.ok("agg_video_start", video_start(" k-clip ", params={"prompt": "море"}))
        self.assertEqual(list(started), ["job_id", "status", "reserved_tokens"])
        self.assertEqual((started["status"], started["reserved_tokens"]), ("pending", 4000.0))
        [entry] = self.sent(VIDEO)
        self.assertEqual(json.loads(entry["body"]), {"idempotency_key": " k-clip ", "key": KEY,
                                                     "model": "v-1", "params": {"prompt": "море"}})
        self.assertNotIn("x-vorn-key", {k.lower() for k, _ in entry["headers"]})
        job = started["job_id"]
        self.assertEqual(self.ok("agg_video_status", {"jobId": job}), {
            "status": "pending", "reserved_tokens": 4000.0, "charged_tokens": None,
            "charged_kopecks": None, "message": "", "content_url": "", "credits_left": 99})
        self.peer.ctl("POST", "/ai-video", {"job_id": job, "status": "done", "file": self.mp4})
        status = self.ok("agg_video_status", {"jobId": job})
        self.assertEqual((status["status"], status["charged_kopecks"], status["content_url"]),
                         ("done", 7800, f"/v1/ai/video/{job}/content"))
        ref = self.ok("agg_video_fetch", {"jobId": job})
        name = ref[len("local-media://"):]
        self.assertTrue(ref.startswith("local-media://") and name.endswith(".mp4"), ref)
        subprocess.run(["cmp", os.path.join(self.media, name), self.mp4], check=True)
        self.assertEqual(probe(os.path.join(self.media, name)), [("video", "h264")])
        self.assertEqual(self.ok("agg_video_fetch", {"jobId": job}), ref)
        self.assertEqual([n for n in self.media_files() if n.endswith(".mp4")], [name])
        self.assertEqual([n for n in self.media_files() if n.startswith(".")], [])
        for e in self.peer.requests():
            if e["path"].startswith(VIDEO + "/"):
                self.assertIn(["x-vorn-key", KEY], [[k.lower(), v] for k, v in e["headers"]])
        # The same key again is the same job at the service.
        self.assertEqual(self.ok("agg_video_start", video_start(" k-clip "))["job_id"], job)

    def test_a_clip_that_does_not_arrive_whole_leaves_no_file(self):
        job = self.start_done("k-cut", self.mp4)
        content = f"{VIDEO}/{job}/content"
        before = self.media_files()
        self.peer.fault(content, "cut")
        got = self.err("agg_video_fetch", {"jobId": job})
        self.assertEqual(got["code"], 0, got)
        self.assertTrue(got["message"].startswith("ролик не дочитался: ") and
                        len(got["message"]) > len("ролик не дочитался: "), got)
        self.assertEqual(self.media_files(), before)
        self.peer.answer(content, status=200, body="", times=1)
        self.assertEqual(self.err("agg_video_fetch", {"jobId": job}),
                         err(0, "сервер отдал пустой ролик"))
        self.peer.fault(content, "chunked", chunk=4096)
        ref = self.ok("agg_video_fetch", {"jobId": job})
        subprocess.run(["cmp", os.path.join(self.media, ref[len("local-media://"):]), self.mp4],
                       check=True)
        self.assertEqual(len(self.media_files()), len(before) + 1)
        # A refusal: the body's hint only, never the header's.
        self.peer.answer(content, status=429, json={"detail": "рано"},
                         headers={"Retry-After": "30"}, times=1)
        self.assertEqual(self.err("agg_video_fetch", {"jobId": job}),
                         err(429, "лимит генераций достигнут: рано"))
        status = self.err("agg_video_status", {"jobId": "vj-none"})
        self.assertEqual(status, err(404, "сервер отказал: нет такого задания"))
        # Twice: the client tries a pooled connection that died unanswered once more. The one
        # left over goes with the next test's reset.
        self.peer.fault(content, "close", count=2)
        self.assertTrue(self.err("agg_video_fetch", {"jobId": job})["message"].startswith(
            "ролик не скачался: "))

    def test_start_answers(self):
        cases = [
            ("id only", {"job_id": "j-1"}, {"job_id": "j-1", "status": "pending",
                                            "reserved_tokens": 0.0}),
            ("empty status", {"job_id": "j-2", "status": "", "reserved_tokens": "5"},
             {"job_id": "j-2", "status": "", "reserved_tokens": 0.0}),
        ]
        for what, body, want in cases:
            with self.subTest(what):
                self.peer.answer(VIDEO, method="POST", json=body, times=1)
                self.assertEqual(self.ok("agg_video_start", video_start("k-" + what)), want)
        for what, body in (("empty id", {"job_id": ""}), ("number id", {"job_id": 7}),
                           ("no id", {"status": "pending"}), ("not json", None)):
            with self.subTest(what):
                desc = {"json": body} if body is not None else {"body": "ok"}
                self.peer.answer(VIDEO, method="POST", times=1, **desc)
                self.assertEqual(self.err("agg_video_start", video_start("k-" + what)),
                                 err(0, "сервер принял задание, но не назвал его номера"))
        self.ok("agg_video_start", video_start("k-noparams", params=None))
        self.assertEqual(json.loads(self.sent(VIDEO)[-1]["body"])["params"], {})
        self.assertEqual(self.err("agg_video_start", video_start(" \t")),
                         err(0, "внутренняя ошибка: запрос без ключа идемпотентности"))
        self.peer.answer(VIDEO + "/j-odd", json={"status": 5, "charged_kopecks": 12.5,
                                                 "credits_left": -3, "charged_tokens": 2,
                                                 "message": " готовим "}, times=1)
        self.assertEqual(self.ok("agg_video_status", {"jobId": "j-odd"}), {
            "status": "", "reserved_tokens": 0.0, "charged_tokens": 2.0, "charged_kopecks": None,
            "message": "готовим", "content_url": "", "credits_left": -3})

    def test_job_ids_stay_one_path_segment(self):
        cases = [("../x", "..%2Fx"), ("a/b", "a%2Fb"), ("?q", "%3Fq"), ("%2F", "%252F"),
                 ("..", "%2E%2E"), (".", "%2E"), ("#f", "%23f"), ("ид 1", "%D0%B8%D0%B4%201"),
                 ("", "")]
        for job, segment in cases:
            with self.subTest(job=job):
                self.peer.reset()
                self.err("agg_video_status", {"jobId": job})
                self.err("agg_video_fetch", {"jobId": job})
                targets = [e["target"] for e in self.sent(None)]
                self.assertEqual(targets, [f"{VIDEO}/{segment}", f"{VIDEO}/{segment}/content"])

    def test_no_storage_root_and_no_key(self):
        env = harness.env_for(os.path.join(self.root, "rootless"))
        put_key(env)
        accept_offer(env)
        app = harness.Headless(self.peer.env(env))
        try:
            job = self.start_done("k-rootless", self.mp4)
            self.assertEqual(app.call("agg_video_fetch", {"jobId": job}),
                             (400, err(0, "storage root not set")))
            self.assertEqual(app.call("agg_audio", audio_req("k-rootless",
                                                             audio_ref="local-media://a.wav")),
                             (400, err(0, "storage root not set")))
            self.peer.file("/_ai/sound", b"abc", content_type="audio/wav")
            self.assertEqual(app.call("agg_audio", audio_req("k-rootless-say", kind="speech")),
                             (400, err(0, "storage root not set")))
        finally:
            app.stop()
        self.peer.reset()
        os.remove(put_key(env))
        os.remove(os.path.join(env["XDG_DATA_HOME"], "com.mavrel.quorbapp", "legal.json"))
        # Without a key every keyed command fails first; with one, the offer still stops the paid
        # ones. Nothing is sent either way.
        for keyed in (False, True):
            if keyed:
                put_key(env)
            app = harness.Headless(self.peer.env(env))
            try:
                want = err(451, "legal:offer") if keyed else NO_KEY
                calls = [("agg_audio", audio_req("k-nothing", audio_ref=self.wav)),
                         ("agg_video_start", video_start("k-nothing"))]
                if not keyed:
                    calls += [("agg_video_status", {"jobId": "j"}),
                              ("agg_video_fetch", {"jobId": "j"})]
                for name, args in calls:
                    with self.subTest(name=name, keyed=keyed):
                        self.assertEqual(app.call(name, args), (400, want))
            finally:
                app.stop()
        self.assertEqual(self.sent(None), [])


if __name__ == "__main__":
    harness.main()
