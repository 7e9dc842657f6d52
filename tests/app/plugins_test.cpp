/*
 * Drives the plugin commands by name and JSON arguments through a headless TestApp and compares
 * reply values and error texts word for word. Most tests use the fixture's ok and err helpers,
 * which go through app.call, while call_from builds the request by hand so that window and origin
 * can vary. Commands act on state kept in the app, such as the window record, clipboard, resources
 * and dialog queues, so the order of calls inside a test matters. Each fixture test starts with a
 * new app and a new main window. The path functions and the autostart entry builder are also
 * called directly, without an app.
 */
#include "src/app/plugins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "tests/support/test_app.h"

using lib::json;
using shell::Reply;
using testing_support::slurp;
using testing_support::TempDir;
using testing_support::ScopedEnv;
using testing_support::TestApp;

namespace {


// A call as the page of a given window and origin makes it.
Reply call_from(TestApp& app, std::string name, json args, std::string window,
                std::string origin = {}) {
  // The responder captures this shared_ptr by value, so the promise lives as long as the responder
  // does, whichever thread answers.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto answer = promise->get_future();
  shell::CallRequest req;
  req.name = std::move(name);
  req.payload = shell::Payload(std::move(args));
  req.window = std::move(window);
  req.origin = std::move(origin);
  // A promise takes one value, and a second set_value throws std::future_error, so the command has
  // to answer exactly once.
  req.responder = shell::Responder([promise](Reply r) { promise->set_value(std::move(r)); });
  app.shell().dispatch(std::move(req));
  // Blocks until the responder runs. A command that never answers hangs the test here instead of
  // failing it.
  return answer.get();
}

class PluginsTest : public ::testing::Test {
 protected:
  // The window starts at 1600 by 1000 with a minimum of 1100 by 700. WindowCommandsOnTheRecord
  // depends on these numbers and RefusalsOfThePermissionAuthority on the title.
  void SetUp() override {
    app.shell().create_window(shell::WindowRecord{"main", "Vorn Rozirari", "index.html", 1600, 1000,
                                                  1100, 700, true, true, ""});
  }
  // Checks with EXPECT, since ASSERT cannot be used in a function that returns a value. After a
  // failure the error value is still returned, so the caller's comparison usually fails too and
  // shows it.
  json ok(const std::string& name, json args = json::object()) {
    Reply r = app.call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.value.dump();
    return r.value;
  }
  // A string error comes back without JSON quotes and anything else as its JSON text, so callers
  // can compare plain strings and a non-string error does not throw.
  std::string err(const std::string& name, json args = json::object()) {
    Reply r = app.call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name << ": " << r.value.dump();
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }
  TestApp app;
};

// The refusal names the command only, not the window or origin, so one text fits every refused
// row.
std::string acl(const std::string& name) {
  return "Command " + name + " not allowed by ACL";
}

}  // namespace

// Covers refusals by command, by window and by origin. The command plugin:app|name is answered in
// AppAreaAnswersFromTheConfiguration, so its two rows here fail because of the window or the
// origin, not because of the command itself. The last row has an origin that merely begins with
// vorn.localhost, which a prefix comparison would confuse with that host.
TEST_F(PluginsTest, RefusalsOfThePermissionAuthority) {
  struct Case {
    std::string name;
    std::string window;
    std::string origin;
  };
  const std::vector<Case> refused = {
      {"plugin:window|set_title", "main", ""},
      {"plugin:window|close", "settings", ""},
      {"plugin:app|name", "settings", ""},
      {"plugin:app|name", "main", "http://evil.example"},
      {"plugin:window|unminimize", "main", ""},
      {"plugin:window-state|filename", "main", ""},
      {"plugin:window-state|restore_state", "main", ""},
      {"plugin:window-state|save_window_state", "main", ""},
      {"plugin:clipboard-manager|clear", "main", ""},
      {"plugin:clipboard-manager|write_html", "main", ""},
      {"plugin:fs|read_file", "main", ""},
      {"quit_app", "main", "http://evil.example"},
      {"job_pending", "main", "https://vorn.localhost.evil"},
  };
  for (const auto& c : refused) {
    // Each row gets the same arguments. They are real ones for set_title, so a call that slipped
    // through would change the title to x and be caught after the loop.
    Reply r = call_from(app, c.name, json{{"label", "main"}, {"title", "x"}}, c.window, c.origin);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.value, acl(c.name)) << c.name << " from " << c.window << " " << c.origin;
  }
  // Nothing of a refused call happened: the window kept its title and is still there.
  EXPECT_EQ(ok("plugin:window|title"), "Vorn Rozirari");
  // The program's own commands pass from the local page without a grant.
  EXPECT_EQ(ok("job_pending"), json::array());
}

// Runs as one sequence on a single window: each setter is followed by a query that reads the
// record back, and later steps start from what earlier ones left.
TEST_F(PluginsTest, WindowCommandsOnTheRecord) {
  EXPECT_EQ(ok("plugin:window|inner_size"), (json{{"width", 1600}, {"height", 1000}}));
  // A size is accepted tagged as Logical, tagged as Physical or as a bare width and height. With
  // the scale factor of 1.0 checked below, all three forms mean the same numbers.
  ok("plugin:window|set_size",
     {{"label", "main"}, {"value", {{"Logical", {{"width", 1200}, {"height", 800}}}}}});
  // Set as a size and read back as the outer size: the headless window has no frame that would
  // make inner and outer differ.
  EXPECT_EQ(ok("plugin:window|outer_size"), (json{{"width", 1200}, {"height", 800}}));
  // The minimum size holds.
  ok("plugin:window|set_size", {{"value", {{"Physical", {{"width", 300}, {"height", 200}}}}}});
  // Each side is raised to its own minimum, so a request for 300 by 200 ends as 1100 by 700 and is
  // not refused.
  EXPECT_EQ(ok("plugin:window|inner_size"), (json{{"width", 1100}, {"height", 700}}));
  // A null value removes the minimum, after which the same 300 by 200 request takes effect
  // unchanged.
  ok("plugin:window|set_min_size", {{"value", nullptr}});
  ok("plugin:window|set_size", {{"value", {{"width", 300}, {"height", 200}}}});
  EXPECT_EQ(ok("plugin:window|inner_size"), (json{{"width", 300}, {"height", 200}}));

  ok("plugin:window|set_position", {{"value", {{"Logical", {{"x", 40}, {"y", 50}}}}}});
  EXPECT_EQ(ok("plugin:window|outer_position"), (json{{"x", 40}, {"y", 50}}));
  EXPECT_EQ(ok("plugin:window|scale_factor"), 1.0);

  // One command, the query that observes it and the answer expected right afterwards.
  struct Step {
    std::string command;
    std::string query;
    bool after;
  };
  // The order matters. toggle_maximize answers true only because unmaximize ran just before it,
  // set_focus is what brings the window back from minimized, and show undoes hide.
  const std::vector<Step> steps = {
      {"maximize", "is_maximized", true},
      {"unmaximize", "is_maximized", false},
      {"toggle_maximize", "is_maximized", true},
      {"minimize", "is_minimized", true},
      {"set_focus", "is_minimized", false},
      {"hide", "is_visible", false},
      {"show", "is_visible", true},
  };
  for (const auto& s : steps) {
    ok("plugin:window|" + s.command, {{"label", "main"}});
    EXPECT_EQ(ok("plugin:window|" + s.query), s.after) << s.command;
  }
  ok("plugin:window|set_fullscreen", {{"value", true}});
  EXPECT_EQ(ok("plugin:window|is_fullscreen"), true);
  // Two identical grants: the query answers once, like any other.
  EXPECT_EQ(ok("plugin:window|cursor_position"), (json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(ok("plugin:webview|get_all_webviews"),
            json::parse(R"([{"label":"main","windowLabel":"main"}])"));

  // A value of the wrong kind is quoted in the message together with what was expected.
  EXPECT_EQ(
      err("plugin:window|set_size", {{"value", "big"}}),
      "invalid args `value` for command `plugin:window|set_size`: invalid type: string \"big\", "
      "expected a size");
  // A missing value is reported here as a null of the wrong type, unlike plugin:path|normalize,
  // which names the missing key.
  EXPECT_EQ(err("plugin:window|set_fullscreen", json::object()),
            "invalid args `value` for command `plugin:window|set_fullscreen`: invalid type: null, "
            "expected a boolean");
  EXPECT_EQ(err("plugin:window|is_visible", {{"label", "nope"}}), "окно «nope» не найдено");

  // Closing comes last because it removes the record: the list of windows becomes empty, and a
  // call that relies on the default label then fails with the error for an unknown window.
  ok("plugin:window|close");
  EXPECT_EQ(ok("plugin:window|get_all_windows"), json::array());
  EXPECT_EQ(err("plugin:window|title"), "окно «main» не найдено");
}

// These literals pin the name, version and identifier, so a change to the configured values has to
// be made here as well. The shell version is the program's version with +headless appended, and
// the bundle type is null.
TEST_F(PluginsTest, AppAreaAnswersFromTheConfiguration) {
  EXPECT_EQ(ok("plugin:app|name"), "Vorn-Rozirari");
  EXPECT_EQ(ok("plugin:app|version"), "0.9.296");
  EXPECT_EQ(ok("plugin:app|identifier"), "com.mavrel.quorbapp");
  EXPECT_EQ(ok("plugin:app|shell_version"), "0.9.296+headless");
  EXPECT_EQ(ok("plugin:app|supports_multiple_windows"), false);
  EXPECT_EQ(ok("plugin:app|bundle_type"), nullptr);
}

// The expected text differs from the ACL refusal, which shows that these commands get past the
// permission check and are turned down afterwards as unsupported on Linux.
TEST_F(PluginsTest, GrantedButMeaninglessCommandsAnswerAnError) {
  for (const char* name :
       {"plugin:menu|new", "plugin:tray|new", "plugin:image|from_path",
        "plugin:window|activity_name", "plugin:app|register_listener",
        "plugin:notification|create_channel", "plugin:menu|set_as_help_menu_for_nsapp"})
    EXPECT_EQ(err(name),
              std::string("Команда ") + name + " не поддерживается в этой программе под Linux");
  // An install before any check names what is missing, without a request.
  EXPECT_EQ(err("plugin:updater|install"),
            "обновление не найдено: сначала проверьте обновления");
}

// The operations work on the text of the path, so none of the paths has to exist. Only normalize
// cleans up: for /a//b/./c/../d/ it gives /a/b/d, while dirname drops the last component and
// leaves the rest as written, /a//b/./c/.. with its double slash and dots.
TEST(PathOperations, PosixRules) {
  using namespace shell::plugins;
  struct Case {
    std::string in;
    std::string normal, dir, base, ext;  // "!" marks an error
  };
  // Rows worth noting: a relative path keeps a .. it cannot resolve, while one above the root is
  // dropped. An empty path normalizes to a dot but has no folder or name. The leading dot of
  // .bashrc does not start an extension, a trailing dot gives none either, and archive names yield
  // only the part after the last dot.
  const std::vector<Case> cases = {
      {"/a/b/c.txt", "/a/b/c.txt", "/a/b", "c.txt", "txt"},
      {"/a//b/./c/../d/", "/a/b/d", "/a//b/./c/..", "d", "!"},
      {"a/../../b", "../b", "a/../..", "b", "!"},
      {"/../x", "/x", "/..", "x", "!"},
      {"/", "/", "!", "!", "!"},
      {"", ".", "!", "!", "!"},
      {"name", "name", ".", "name", "!"},
      {"/home/u/.bashrc", "/home/u/.bashrc", "/home/u", ".bashrc", "!"},
      {"/x/архив.tar.gz", "/x/архив.tar.gz", "/x", "архив.tar.gz", "gz"},
      {"/x/file.", "/x/file.", "/x", "file.", "!"},
  };
  // Folds an error into the mark used by the table, so one string column covers both outcomes.
  auto show = [](const std::expected<std::string, std::string>& v) { return v ? *v : "!"; };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize(c.in), c.normal) << c.in;
    EXPECT_EQ(show(dirname(c.in)), c.dir) << c.in;
    EXPECT_EQ(show(basename(c.in, "")), c.base) << c.in;
    EXPECT_EQ(show(extname(c.in)), c.ext) << c.in;
  }
  EXPECT_EQ(*basename("/a/b.txt", ".txt"), "b");
  // The suffix may be given without its dot, and the dot is removed along with it.
  EXPECT_EQ(*basename("/a/b.txt", "txt"), "b");
  // A suffix equal to the whole name is not removed, since that would leave an empty name.
  EXPECT_EQ(*basename("/a/.txt", ".txt"), ".txt");
  // Empty parts are skipped and the result is normalized: /a, b/ and ../c give /a/b/../c and then
  // /a/c.
  EXPECT_EQ(join({"/a", "b/", "", "../c"}), "/a/c");
  EXPECT_EQ(join({}), ".");
  // An absolute part discards everything before it, so /x and y are dropped and the result starts
  // at /abs.
  EXPECT_EQ(resolve({"/x", "y", "/abs", "z"}), "/abs/z");
  // With no absolute part the result is based on the current folder of the process.
  EXPECT_EQ(resolve({"rel"}), std::filesystem::current_path().string() + "/rel");
}

// Folders are requested by number. The numbers used here are 6 for documents, 7 for downloads, 12
// for the temporary folder, 13 for the program's own configuration folder and 21 for home.
TEST_F(PluginsTest, PathAreaThroughTheRouter) {
  // Declared before the environment overrides, so it is destroyed after them and the folder
  // outlives the variables that point into it.
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv cfg("XDG_CONFIG_HOME", (home.path() / "cfg").string());
  std::filesystem::create_directories(home.path() / "cfg");
  // Without user-dirs.dirs the usual name; with it, the user's own.
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", 6}}),
            (home.path() / "Documents").string());
  // The unnamed stream is destroyed at the end of this statement, so the file is written and
  // closed before the next call. That call has to see the new content, so the first answer must
  // not be cached.
  std::ofstream(home.path() / "cfg" / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Документы\"\n"
         "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n";
  // $HOME inside the file is expanded, and the optional path is appended to the folder found. The
  // download entry below is absolute and is taken as it stands.
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", 6}, {"path", "Vorn/x"}}),
            (home.path() / "Документы" / "Vorn" / "x").string());
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", 7}}), "/srv/dl");
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", 21}}), home.path().string());
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", 13}}),
            (home.path() / "cfg" / "com.mavrel.quorbapp").string());
  EXPECT_EQ(err("plugin:path|resolve_directory", {{"directory", 99}}), "неизвестная папка: 99");
  {
    // Points the temporary folder at a path that does not exist. The block keeps the override away
    // from the checks that follow.
    testing_support::ScopedEnv gone("TMPDIR", (home.path() / "gone").string());
    EXPECT_TRUE(err("plugin:path|resolve_directory", {{"directory", 12}}).starts_with("временная папка недоступна: "));
  }

  EXPECT_EQ(ok("plugin:path|join", {{"paths", {"/a", "b", "../c"}}}), "/a/c");
  EXPECT_EQ(ok("plugin:path|is_absolute", {{"path", "a/b"}}), false);
  EXPECT_EQ(ok("plugin:path|basename", {{"path", "/a/b.png"}, {"ext", ".png"}}), "b");
  EXPECT_EQ(err("plugin:path|extname", {{"path", "/a/b"}}), "у пути «/a/b» нет расширения");
  // A single string is not accepted as a list of one, and the message gives the type found.
  EXPECT_EQ(err("plugin:path|join", {{"paths", "/a"}}),
            "invalid args `paths` for command `plugin:path|join`: invalid type: string \"/a\", "
            "expected a sequence");
  // With the key absent altogether the message names the key instead of a type.
  EXPECT_EQ(
      err("plugin:path|normalize", json::object()),
      "invalid args `path` for command `plugin:path|normalize`: command plugin:path|normalize "
      "missing required key path");
}

// Emitted events are observed through a native listener, while listen and unlisten from the page
// are checked only by their answers.
TEST_F(PluginsTest, EventsReachEveryListener) {
  std::vector<std::pair<std::string, json>> got;
  std::mutex mu;
  // The callback captures got and mu by reference, so it has to be removed before they go out of
  // scope. The mutex lets it run on another thread.
  auto id = app.shell().listen([&](std::string_view name, const json& payload) {
    std::lock_guard lock(mu);
    got.emplace_back(std::string(name), payload);
  });
  ok("plugin:event|emit", {{"event", "page:ready"}, {"payload", {{"a", 1}}}});
  // No payload is given, so the listener receives null. The name shows that slash, underscore,
  // hyphen and digits are allowed, as the colon is in the call above. A space is refused at the
  // end of the test.
  ok("plugin:event|emit_to", {{"target", {{"kind", "Any"}}}, {"event", "x/y_z-1"}});
  app.shell().unlisten(id);
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<std::string, json>{"page:ready", {{"a", 1}}}));
  EXPECT_EQ(got[1], (std::pair<std::string, json>{"x/y_z-1", nullptr}));

  json first = ok("plugin:event|listen", {{"event", "ffmpeg:progress"}, {"handler", 3}});
  // A second listener for the same event gets an id of its own, so removing the first by id can
  // leave this one alone.
  json second = ok("plugin:event|listen", {{"event", "ffmpeg:progress"}, {"handler", 4}});
  EXPECT_TRUE(first.is_number_unsigned());
  EXPECT_NE(first, second);
  EXPECT_EQ(ok("plugin:event|unlisten", {{"event", "ffmpeg:progress"}, {"eventId", first}}),
            nullptr);
  EXPECT_EQ(err("plugin:event|emit", {{"event", "bad name"}}),
            "Недопустимое имя события: «bad name»");
}

// Text, image and file list replace each other on the clipboard, and each successful write moves
// the change counter by exactly one.
TEST_F(PluginsTest, ClipboardTextAndImages) {
  auto& sh = app.shell();
  EXPECT_EQ(err("plugin:clipboard-manager|read_text"), "В буфере обмена нет текста");
  EXPECT_EQ(err("plugin:clipboard-manager|read_image"), "В буфере обмена нет изображения");
  sh.set_clipboard_file_uris({"file:///tmp/a.png"});
  // Taken after the file list is set, so the later checks count only the writes made by the
  // commands, whatever number the counter starts from.
  std::uint64_t before = sh.clipboard_change_count();
  ok("plugin:clipboard-manager|write_text", {{"text", "привет"}});
  EXPECT_EQ(sh.clipboard_change_count(), before + 1);
  EXPECT_TRUE(sh.clipboard_file_uris().empty());
  EXPECT_EQ(ok("plugin:clipboard-manager|read_text"), "привет");

  json pixels = json::array();
  // Two pixels of four bytes each make eight values from 0 to 210, all different and within a
  // byte, so a swapped or lost channel would show.
  for (int i = 0; i < 2 * 1 * 4; ++i) pixels.push_back(i * 30);
  ok("plugin:clipboard-manager|write_image",
     {{"image", {{"rgba", pixels}, {"width", 2}, {"height", 1}}}});
  EXPECT_EQ(sh.clipboard_change_count(), before + 2);
  // Writing the image removed the text written before it.
  EXPECT_EQ(err("plugin:clipboard-manager|read_text"), "В буфере обмена нет текста");
  // The page reads the image as a resource: size and pixels, then closes it.
  json rid = ok("plugin:clipboard-manager|read_image");
  EXPECT_EQ(ok("plugin:image|size", {{"rid", rid}}), (json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(ok("plugin:image|rgba", {{"rid", rid}}), pixels);
  // A resource written back is the same image, and writing it counts one change.
  ok("plugin:clipboard-manager|write_image", {{"image", rid}});
  EXPECT_EQ(sh.clipboard_change_count(), before + 3);
  // Closing releases the id: a second close and any later use of it both answer that the resource
  // is not found.
  EXPECT_EQ(ok("plugin:resources|close", {{"rid", rid}}), nullptr);
  EXPECT_EQ(err("plugin:resources|close", {{"rid", rid}}), "Ресурс " + rid.dump() + " не найден");
  EXPECT_EQ(err("plugin:image|size", {{"rid", rid}}), "Ресурс " + rid.dump() + " не найден");
  // Pixels that do not fill the size, sides the window system cannot take and sizes whose byte
  // count wraps around are refused and leave the clipboard alone.
  for (const json& image :
       {json{{"rgba", {1, 2, 3}}, {"width", 2}, {"height", 1}},
        json{{"rgba", json::array()}, {"width", 0}, {"height", 0}},
        json{{"rgba", json::array()}, {"width", 2147483648u}, {"height", 2147483648u}},
        json{{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 4294967295u}}})
    EXPECT_FALSE(app.call("plugin:clipboard-manager|write_image", json{{"image", image}}).ok)
        << image.dump();
  // The counter has not moved since the last accepted write. As a worked case of the wrap,
  // 2147483648 squared times 4 bytes is 2 to the power of 64, which becomes 0 in 64 bits and would
  // match the empty pixel list if the product were not checked.
  EXPECT_EQ(sh.clipboard_change_count(), before + 3);
}

// Dialogs take their answers from queues filled beforehand. With nothing queued, a dialog behaves
// as if the user had closed it.
TEST_F(PluginsTest, DialogsOpenSaveAndMessage) {
  auto& sh = app.shell();
  sh.push_dialog_answer({"/tmp/a.png", "/tmp/b.png"});
  // With multiple set the answer is an array of paths. The folder request below gets a plain
  // string for its single choice.
  EXPECT_EQ(ok("plugin:dialog|open",
               {{"options",
                 {{"multiple", true},
                  {"title", "Файлы"},
                  {"filters", {{{"name", "Картинки"}, {"extensions", {"png"}}}}}}}}),
            (json{"/tmp/a.png", "/tmp/b.png"}));
  sh.push_dialog_answer({"/tmp/dir"});
  EXPECT_EQ(ok("plugin:dialog|open", {{"options", {{"directory", true}}}}), "/tmp/dir");
  EXPECT_EQ(ok("plugin:dialog|open", json::object()), nullptr);  // cancelled
  EXPECT_EQ(ok("plugin:dialog|save", {{"options", {{"defaultPath", "/home/u/отчёт.pdf"}}}}),
            nullptr);
  // Cancelled dialogs are recorded too, in call order, so two answered and two cancelled make
  // four. The size is asserted because the lines below index into the list.
  auto shown = sh.shown_dialogs();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_TRUE(shown[0].multiple);
  EXPECT_EQ(shown[0].filters.at(0).extensions, std::vector<std::string>{"png"});
  EXPECT_EQ(shown[1].kind, shell::FileDialog::Kind::PickFolder);
  EXPECT_EQ(shown[2].kind, shell::FileDialog::Kind::OpenFile);
  EXPECT_EQ(shown[3].kind, shell::FileDialog::Kind::SaveFile);
  // Only the last component of defaultPath becomes the suggested file name.
  EXPECT_EQ(shown[3].default_name, "отчёт.pdf");

  // pressed is the index of the button chosen, counted from 0, and nullopt means the box was
  // closed without a choice.
  struct Case {
    json args;
    std::optional<int> pressed;
    json answer;
    std::vector<std::string> labels;
  };
  // The answer is a fixed English word whatever the button shows, so okButtonLabel changes the
  // label but still gives Ok. OkCancelCustom is different and answers with the label itself.
  // Closing a box gives Cancel when there is such a button and Ok when Ok is the only one.
  const std::vector<Case> cases = {
      {{{"message", "Удалить?"}, {"buttons", "OkCancel"}, {"kind", "warning"}},
       0,
       "Ok",
       {"ОК", "Отмена"}},
      {{{"message", "Удалить?"}, {"buttons", "OkCancel"}},
       std::nullopt,
       "Cancel",
       {"ОК", "Отмена"}},
      {{{"message", "Готово"}}, std::nullopt, "Ok", {"ОК"}},
      {{{"message", "Сохранить?"}, {"buttons", "YesNoCancel"}}, 1, "No", {"Да", "Нет", "Отмена"}},
      {{{"message", "?"}, {"buttons", {{"OkCancelCustom", {"Удалить", "Оставить"}}}}},
       0,
       "Удалить",
       {"Удалить", "Оставить"}},
      {{{"message", "?"}, {"okButtonLabel", "Понятно"}}, 0, "Ok", {"Понятно"}},
  };
  for (const auto& c : cases) {
    if (c.pressed) sh.push_message_box_answer(*c.pressed);
    EXPECT_EQ(ok("plugin:dialog|message", c.args), c.answer) << c.args.dump();
    EXPECT_EQ(sh.shown_message_boxes().back().buttons, c.labels) << c.args.dump();
  }
  // The first box shown is from the first row, the only one that sets a kind.
  EXPECT_EQ(sh.shown_message_boxes().front().kind, "warning");
  EXPECT_NE(err("plugin:dialog|message", {{"message", "?"}, {"buttons", "Maybe"}})
                .find("invalid args `buttons`"),
            std::string::npos);
}

TEST_F(PluginsTest, NotificationsWithoutAServiceFailClearly) {
  // Sends the bus connection to a socket that does not exist, so no real notification appears and
  // the outcome does not depend on the desktop running the test.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorn-test-bus");
  // Permission is answered as granted without the bus. Only showing a notification needs it.
  EXPECT_EQ(ok("plugin:notification|is_permission_granted"), true);
  EXPECT_EQ(ok("plugin:notification|request_permission"), "granted");
  for (const char* name : {"plugin:notification|notify", "plugin:notification|show"}) {
    std::string e = err(name, {{"options", {{"title", "Экспорт"}, {"body", "Готово"}}}});
    // Only the beginning is compared, since the reason in the parentheses comes from the failed
    // connection.
    EXPECT_TRUE(e.starts_with("Уведомление не показано: служба уведомлений не отвечает (")) << e;
  }
}

// Each call here expects a refusal, so a passing run opens nothing on the desktop.
TEST_F(PluginsTest, OpenerRefusals) {
  TempDir dir;
  // The content is the same shell script each time, so only the mode and the name tell the files
  // apart.
  auto write = [&](const std::string& name, mode_t mode) {
    std::filesystem::path p = dir.path() / name;
    std::ofstream(p) << "#!/bin/sh\necho hi\n";
    chmod(p.c_str(), mode);
    return p.string();
  };
  const std::string script = write("run.sh", 0755);
  // Not executable and with an upper-case extension: it must be recognised as a launcher by its
  // name, without regard to case.
  const std::string launcher = write("app.DESKTOP", 0644);
  // The link names look like plain documents, so the check has to follow the link and judge the
  // target. The error still quotes the path that was passed in, not the target's.
  std::filesystem::create_symlink(script, dir.path() / "notes.txt");
  const std::string link = (dir.path() / "notes.txt").string();
  std::filesystem::create_symlink(launcher, dir.path() / "readme.md");
  const std::string link_to_launcher = (dir.path() / "readme.md").string();

  for (const char* url : {"file:///etc/passwd", "vorn://localhost/index.html",
                          "javascript:alert(1)", "smb://host/share"})
    EXPECT_EQ(err("plugin:opener|open_url", {{"url", url}}),
              std::string("Not allowed to open url ") + url);

  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {script, "Файл «" + script + "» не открыт: это программа, её запуск из приложения запрещён"},
      {link, "Файл «" + link + "» не открыт: это программа, её запуск из приложения запрещён"},
      {launcher, "Файл «" + launcher +
                     "» не открыт: это ярлык запуска программы (.desktop), его запуск из "
                     "приложения запрещён"},
      {link_to_launcher, "Файл «" + link_to_launcher +
                             "» не открыт: это ярлык запуска программы (.desktop), его запуск из "
                             "приложения запрещён"},
      {"/nonexistent/x.txt", "Файл или папка «/nonexistent/x.txt» не найдены"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(err("plugin:opener|open_path", {{"path", c.path}}), c.error);
  EXPECT_EQ(err("plugin:opener|reveal_item_in_dir", {{"path", "/nonexistent/x"}}),
            "Файл или папка «/nonexistent/x» не найдены");
}

// Goes through the whole cycle of off, on and off again for both places the entry can be in, with
// HOME moved to a temporary folder so the user's real autostart settings stay untouched.
TEST_F(PluginsTest, AutostartWritesAndRemovesADesktopEntry) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  for (const std::string& config : {(home.path() / "cfg").string(), std::string()}) {
    ScopedEnv cfg("XDG_CONFIG_HOME", config);
    // An empty XDG_CONFIG_HOME counts as unset.
    const std::filesystem::path file =
        (config.empty() ? home.path() / ".config" : std::filesystem::path(config)) / "autostart" /
        "com.mavrel.quorbapp.desktop";
    EXPECT_EQ(ok("plugin:autostart|is_enabled"), false);
    EXPECT_EQ(ok("plugin:autostart|enable"), nullptr);
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(ok("plugin:autostart|is_enabled"), true);
    const std::string text = slurp(file);
    // The entry must start the running executable, which in this test is the test binary itself.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // The newlines on both sides make this match a whole line, so nothing may precede Exec or
    // follow the --autostart flag.
    EXPECT_NE(text.find("\nExec=\"" + exe + "\" --autostart\n"), std::string::npos) << text;
    // The validator is optional: where it is not installed, only the checks above apply.
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
      std::string cmd = "desktop-file-validate '" + file.string() + "' 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    EXPECT_EQ(ok("plugin:autostart|disable"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(ok("plugin:autostart|is_enabled"), false);
    EXPECT_EQ(ok("plugin:autostart|disable"), nullptr);  // already off
  }
}

// The path holds a space, dollar sign, backslash, double quote, percent sign and backticks, the
// characters that need care in an Exec line.
TEST(AutostartEntry, ExecQuotesAwkwardPaths) {
  const std::string text = shell::plugins::autostart_entry("/opt/My App/$v\\\"50%`x`");
  // Two layers of escaping apply. Quoting puts a backslash before dollar, backtick, quote and
  // backslash, and then the string value doubles every backslash. So the dollar sign ends up
  // behind two backslashes, one backslash becomes four, and the quote gets two of its own in front
  // of it. The percent sign is doubled because a single one starts a field code.
  EXPECT_NE(text.find("\nExec=\"/opt/My App/\\\\$v\\\\\\\\\\\\\"50%%\\\\`x\\\\`\" --autostart\n"),
            std::string::npos)
      << text;
  // Skips only the validator part. A failure of the text check above is already recorded by then.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) GTEST_SKIP();
  TempDir dir;
  std::ofstream(dir.path() / "x.desktop") << text;
  std::string cmd = "desktop-file-validate '" + (dir.path() / "x.desktop").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}
