#!/usr/bin/env python3
"""Drives the real executable against what a hostile local process can leave in the storage root
or name from the page: pipes, devices, links planted at the program's own fixed names and out of
the root, folders in place of small state files, a backup mirrored into its own source. Every
call must answer (a pipe never holds one), and nothing outside the root may be read, written,
moved or removed."""
import glob
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Calls, Headless, env_for, read, write  # noqa: E402
from files_test import content_digest  # noqa: E402

NOT_A_FILE = "это не обычный файл: канал, устройство или сокет не читаются"
LINK_REFUSED = "на месте файла стоит ссылка — по ней программа не читает"
INSIDE_SOURCE = "резервная папка лежит внутри копируемой папки — копия повторяла бы сама себя"
# A call that never answers fails here instead of holding the run.
CALL_TIMEOUT = 120


class Base(Calls, unittest.TestCase):
    call_timeout = CALL_TIMEOUT

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vorn-e2e-hostile-")
        self.env = env_for(self.tmp)
        self.app = None
        self.root = os.path.join(self.tmp, "root")
        self.files = os.path.join(self.root, "files")
        # What lies outside the root and must stay as it is.
        self.outside = os.path.join(self.tmp, "outside")
        os.makedirs(self.outside)
        self.victim = os.path.join(self.outside, "victim.txt")
        write(self.victim, "keep me")

    def start(self):
        self.app = Headless(self.env)
        self.ok("init_storage_root", {"path": self.root})

    def tearDown(self):
        if self.app:
            self.app.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def assert_outside_untouched(self):
        self.assertEqual(sorted(os.listdir(self.outside)), sorted(self.outside_names))
        self.assertEqual(read(self.victim), "keep me")

    @property
    def outside_names(self):
        return getattr(self, "_outside_names", ["victim.txt"])


class SpecialFilesTest(Base):
    def setUp(self):
        super().setUp()
        self.start()
        self.folder = self.ok("ensure_folder", {"objectId": "o", "name": "O"})
        self.fifo = os.path.join(self.tmp, "pipe.docx")
        os.mkfifo(self.fifo)
        self.zero_link = os.path.join(self.tmp, "zero.bin")
        os.symlink("/dev/zero", self.zero_link)

    def test_pipes_and_devices_named_by_the_page_are_refused_at_once(self):
        cases = [
            ("import_attachment", {"objectId": "o", "filename": "a.bin", "sourcePath": self.fifo}),
            ("import_attachment", {"objectId": "o", "filename": "a.bin", "sourcePath": "/dev/zero"}),
            ("import_attachment", {"objectId": "o", "filename": "a.bin",
                                   "sourcePath": self.zero_link}),
            ("import_attachment", {"objectId": "o", "filename": "a.bin", "sourcePath": self.fifo,
                                   "take": True}),
            ("read_document", {"path": self.fifo}),
        ]
        for name, args in cases:
            with self.subTest(name=name, args=args):
                self.assertIn(NOT_A_FILE, self.err(name, args))
        # Nothing half-made stays behind in the store.
        store = os.path.join(self.files, "_attachments")
        self.assertEqual([n for n in os.listdir(store) if n != "_refs.json"], [])
        pipe_png = os.path.join(self.tmp, "pipe.png")
        os.mkfifo(pipe_png)
        self.assertIs(self.ok("image_color_profile", {"path": pipe_png}), False)

    def test_pipes_and_links_inside_the_root_are_not_read(self):
        backups = os.path.join(self.root, "backups")
        doc = os.path.join(self.root, "doc")
        os.makedirs(doc, exist_ok=True)
        write(os.path.join(backups, "2026-01-01.json"), '{"tasks":[{"id":1}]}')
        os.mkfifo(os.path.join(backups, "2026-01-02.json"))
        os.symlink(self.victim, os.path.join(backups, "2026-01-03.json"))
        os.mkfifo(os.path.join(doc, "a-pipe.json"))
        os.symlink(self.victim, os.path.join(doc, "a-link.json"))
        write(os.path.join(doc, "a-real.json"), '{"x":1}')
        os.symlink(self.victim, os.path.join(self.folder, "planted.txt"))

        listed = {b["filename"]: b["tasks"] for b in self.ok("list_backups")}
        self.assertEqual(listed, {"2026-01-01.json": 1, "2026-01-02.json": 0,
                                  "2026-01-03.json": 0})
        cases = [
            ("read_backup", {"filename": "2026-01-02.json"}, NOT_A_FILE),
            ("read_backup", {"filename": "2026-01-03.json"}, LINK_REFUSED),
            ("read_attachment", {"objectId": "o", "filename": "planted.txt"}, LINK_REFUSED),
            ("split_read", {"names": ["a-real.json", "a-pipe.json", "a-link.json"]},
             "missing:a-pipe.json,a-link.json"),
        ]
        for name, args, text in cases:
            with self.subTest(name=name, args=args):
                self.assertIn(text, self.err(name, args))
        self.assertEqual(self.ok("split_read", {"names": ["a-real.json"]}),
                         {"a-real.json": '{"x":1}'})

    def test_tracker_file_as_pipe_device_link_or_folder(self):
        tracker = os.path.join(self.root, "tracker.json")
        cases = [
            ("pipe", lambda: os.mkfifo(tracker), NOT_A_FILE),
            ("link to /dev/zero", lambda: os.symlink("/dev/zero", tracker), LINK_REFUSED),
            ("link out of the root", lambda: os.symlink(self.victim, tracker), LINK_REFUSED),
            ("folder", lambda: os.mkdir(tracker), "Is a directory (os error 21)"),
        ]
        for label, plant, text in cases:
            with self.subTest(label):
                plant()
                self.assertEqual(self.err("read_tracker_json"),
                                 "tracker.json не читается: " + text)
                # The other readers of the file answer too.
                self.assertIs(self.ok("check_external_change"), False)
                if os.path.isdir(tracker) and not os.path.islink(tracker):
                    os.rmdir(tracker)
                else:
                    os.unlink(tracker)
        self.assert_outside_untouched()

    def test_a_save_over_a_planted_pipe_answers(self):
        tracker = os.path.join(self.root, "tracker.json")
        write(tracker, '{"tasks":[]}')
        self.assertEqual(self.ok("read_tracker_json"), '{"tasks":[]}')
        os.unlink(tracker)
        os.mkfifo(tracker)
        self.ok("write_tracker_json", {"json": '{"tasks":[1]}'})
        self.assertFalse(os.path.islink(tracker))
        self.assertEqual(read(tracker), '{"tasks":[1]}')


class PlantedNamesTest(Base):
    """A link at each name the program once wrote through: what it points to stays as it was."""

    def test_write_check_of_the_root(self):
        os.makedirs(self.root)
        planted = os.path.join(self.root, ".vorn-write-check.tmp")
        os.symlink(self.victim, planted)
        self.start()
        self.assertTrue(os.path.islink(planted))
        self.assertEqual(glob.glob(os.path.join(self.root, ".vorn-write-check*")), [planted])
        self.assert_outside_untouched()

    def test_part_file_of_the_attachment_copy(self):
        self.start()
        self.ok("ensure_folder", {"objectId": "o", "name": "O"})
        data = b"attachment bytes" * 1000
        src = os.path.join(self.tmp, "in.bin")
        write(src, data, "wb")
        store = os.path.join(self.files, "_attachments")
        os.makedirs(store, exist_ok=True)
        # The fixed part names a copy into the store once used, for each name it could take.
        stored = content_digest(data) + ".bin"
        for name in (stored + ".vornpart", "import.vornpart"):
            os.symlink(self.victim, os.path.join(store, name))
        meta = self.ok("import_attachment", {"objectId": "o", "filename": "in.bin",
                                             "sourcePath": src})
        self.assertEqual(meta["hash"], stored)
        stored_path = os.path.join(store, stored)
        self.assertFalse(os.path.islink(stored_path))
        self.assertEqual(read(stored_path, "rb"), data)
        self.assertEqual([n for n in os.listdir(store) if n.endswith(".vornpart")
                          and not os.path.islink(os.path.join(store, n))], [])
        self.assert_outside_untouched()

    def test_part_file_of_the_hub_backup(self):
        self.start()
        write(os.path.join(self.root, "tracker.json"), '{"tasks":[]}')
        backup = os.path.join(self.root, ".vorn", "backup")
        os.makedirs(backup)
        planted = os.path.join(backup, "tracker-Q1.json.part")
        os.symlink(self.victim, planted)
        self.assertIs(self.ok("hub_backup_once", {"tag": "Q1"}), True)
        self.assertEqual(read(os.path.join(backup, "tracker-Q1.json")), '{"tasks":[]}')
        self.assertTrue(os.path.islink(planted))
        self.assert_outside_untouched()

    def test_action_log_temporary_file(self):
        data = os.path.join(self.env["XDG_DATA_HOME"], "com.mavrel.quorbapp")
        os.makedirs(data, exist_ok=True)
        planted = os.path.join(data, "action_log.json.tmp")
        os.symlink(self.victim, planted)
        self.start()
        log = os.path.join(data, "action_log.json")
        self.assertIn("app.start", read(log))
        self.assertFalse(os.path.islink(log))
        self.assertTrue(os.path.islink(planted))
        self.assert_outside_untouched()


class LinksOutOfTheRootTest(Base):
    def setUp(self):
        super().setUp()
        self.start()
        self._outside_names = ["victim.txt", "tool.zip", "old.bin"]
        write(os.path.join(self.outside, "tool.zip"), "z")
        write(os.path.join(self.outside, "old.bin"), "m")
        two_days_ago = os.path.getmtime(self.victim) - 2 * 86400
        for name in self._outside_names:
            os.utime(os.path.join(self.outside, name), (two_days_ago, two_days_ago))

    def test_downloader_leftovers_behind_a_link_stay(self):
        tools = os.path.join(self.files, "_tools")
        os.symlink(self.outside, tools)
        os.symlink(self.outside, os.path.join(self.files, "_logs"))
        write(os.path.join(self.outside, "downloads.log"), "log")
        self._outside_names.append("downloads.log")
        self.assertEqual(self.ok("purge_downloader_leftovers"), 0)
        self.assertTrue(os.path.islink(tools))
        self.assert_outside_untouched()

    def test_media_sweep_does_not_reach_through_a_linked_pool(self):
        pool = os.path.join(self.files, "_media")
        shutil.rmtree(pool, ignore_errors=True)
        os.symlink(self.outside, pool)
        report = self.ok("media_gc", {"liveMedia": [], "liveProxies": [], "force": True})
        self.assertEqual(report["media"], 0)
        self.assertFalse(os.path.exists(os.path.join(self.files, "_trash", "old.bin")))
        self.assert_outside_untouched()


class BackupMirrorTest(Base):
    def test_a_backup_inside_its_own_source_is_refused(self):
        self.start()
        write(os.path.join(self.files, "a.txt"), "a")
        cases = [
            # The backup root inside the copied folder: the copy would contain itself.
            {"destRoot": os.path.join(self.files, "bk"), "src": self.files},
            # The whole root copied into a backup root inside it.
            {"destRoot": os.path.join(self.root, "bk"), "src": self.root},
        ]
        for args in cases:
            with self.subTest(args=args):
                self.assertEqual(self.err("backup_mirror", args), INSIDE_SOURCE)
                self.assertFalse(os.path.exists(args["destRoot"]))
        # Beside the source it is an ordinary copy.
        dest = os.path.join(self.tmp, "bk")
        self.assertEqual(self.ok("backup_mirror", {"destRoot": dest, "src": self.files}),
                         os.path.join(dest, "files"))
        self.assertEqual(read(os.path.join(dest, "files", "a.txt")), "a")


class StateFilesAsFoldersTest(Base):
    def test_folders_at_small_state_files_are_set_aside_at_start(self):
        data = os.path.join(self.env["XDG_DATA_HOME"], "com.mavrel.quorbapp")
        names = ["action_log.json", "gen_waiting.json", "legal.json"]
        for name in names:
            os.makedirs(os.path.join(data, name, "inner"))
        self.start()
        # It answers, and the action log written at start is a file again.
        self.assertEqual(self.ok("get_storage_root"), self.root)
        self.assertIn("app.start", read(os.path.join(data, "action_log.json")))
        for name in names:
            stem = name[:-5]
            with self.subTest(name):
                self.assertFalse(os.path.isdir(os.path.join(data, name)))
                aside = glob.glob(os.path.join(data, stem + ".unreadable-*.json"))
                self.assertEqual(len(aside), 1, os.listdir(data))
                self.assertTrue(os.path.isdir(os.path.join(aside[0], "inner")))


if __name__ == "__main__":
    harness.EXE = os.path.abspath(sys.argv.pop(1))
    result = unittest.main(exit=False, verbosity=2).result
    failed = len({getattr(t, "test_case", t).id() for t, _ in result.failures + result.errors})
    print(f"{result.testsRun - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
