// config.json as users keep it: a file they broke by hand, saves killed half-way, a symbolic link
// from a dotfiles manager, and the host name the defaults take the device name from.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "app/config.hpp"
#include "app/state.hpp"
#include "app/temp_home.hpp"
#include "app/ui_port.hpp"
#include "platform/dirs.hpp"
#include "support/recording_emitter.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"

namespace {

using app_test::read_file;
using app_test::TempHome;
namespace fs = std::filesystem;

// Exercises loading and saving of settings against real files: a test sets up a TempHome, writes a
// file or link, calls config::load or load_reporting, often saves, then compares bytes, links and
// directory entries on disk. Load and save take no path, so the TempHome has to exist before they
// run. Two groups stand apart: the reader cases hand text straight to config::parse, and the host
// name case runs in a forked child. kGood is the readable settings text several tests share; its
// id "kept-id" shows the file was really read, because defaults carry a generated id.
const std::string kGood =
    R"({"worker_url":"https://w.example","device_id":"kept-id","device_name":"n","allowed_roots":["/r"]})";

TEST(UnreadableSettings, AreKeptBesideBeforeAnySaveAndReported) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // part of the reported reason
  };
  // Each text breaks the reader at a different stage. In "typo" the comma is missing after the
  // first value: the brace, key and colon fill columns 1 to 14, the quoted address 15 to 33, a
  // space 34, so the unexpected quote stands at column 35.
  const Case cases[] = {
      {"typo", R"({"worker_url":"https://w.example" "device_id":"d"})", "expected `,` or `}` at line 1 column 35"},
      {"wrong type", R"({"worker_url":"u","device_id":"d","device_name":1,"allowed_roots":[]})", "invalid type"},
      {"policy word", R"({"worker_url":"u","device_id":"d","device_name":"n","allowed_roots":[],"permissions":{"read_file":"ASK"}})",
       "ASK"},
      {"not UTF-8", "{\"worker_url\":\"\xff\"}", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    TempHome home;
    ASSERT_TRUE(test_support::write_file(home.config_file(), c.text));
    auto loaded = config::load_reporting();
    // The default address shows that a file with one bad value is dropped as a whole; the "wrong
    // type" text has a usable worker_url of "u", and even that is not taken over.
    EXPECT_EQ(loaded.config.worker_url, "http://localhost:8788") << c.name;
    ASSERT_TRUE(loaded.problem.has_value()) << c.name;
    EXPECT_NE(loaded.problem->find(c.error), std::string::npos) << c.name << ": " << *loaded.problem;
    EXPECT_NE(loaded.problem->find(home.config_file() + ".unreadable"), std::string::npos) << *loaded.problem;
    EXPECT_EQ(read_file(home.config_file()), c.text) << c.name;  // left as it is until a save
    EXPECT_EQ(read_file(home.config_file() + ".unreadable"), c.text) << c.name;

    // This save replaces the broken file with defaults, so from here on the copy beside it is the
    // one place where the user's text survives. It has to be made during the load, before a save
    // can happen.
    ASSERT_TRUE(config::save(loaded.config).has_value());
    EXPECT_EQ(read_file(home.config_file()), config::serialize(loaded.config));
    EXPECT_EQ(read_file(home.config_file() + ".unreadable"), c.text) << c.name;
    // The saved file parses, so the report does not come back at the next start although the
    // ".unreadable" copy is still there.
    EXPECT_FALSE(config::load_reporting().problem.has_value()) << c.name;
  }
}

TEST(UnreadableSettings, TheNewestIsKeptAndReadableOrMissingFilesReportNothing) {
  TempHome home;
  EXPECT_FALSE(config::load_reporting().problem.has_value());  // no file at all
  EXPECT_FALSE(fs::exists(home.config_file() + ".unreadable"));
  ASSERT_TRUE(test_support::write_file(home.config_file(), "{ first"));
  config::load_reporting();
  // There is one copy name per settings file, so a second broken text replaces the first copy
  // instead of adding another.
  ASSERT_TRUE(test_support::write_file(home.config_file(), "{ second"));
  config::load_reporting();
  EXPECT_EQ(read_file(home.config_file() + ".unreadable"), "{ second");
  ASSERT_TRUE(test_support::write_file(home.config_file(), kGood));
  auto good = config::load_reporting();
  EXPECT_FALSE(good.problem.has_value());
  EXPECT_EQ(good.config.device_id, "kept-id");
  // A readable load leaves an earlier copy alone: the user may still want to recover settings from
  // it.
  EXPECT_EQ(read_file(home.config_file() + ".unreadable"), "{ second");

  // The older folder's file is kept beside itself.
  TempHome older;
  // Only the older location has a file in this fresh home, so that is the one loaded, and the
  // copy's name is built from its path, not from the current one.
  ASSERT_TRUE(test_support::write_file(older.legacy_config_file(), "{]"));
  EXPECT_TRUE(config::load_reporting().problem.has_value());
  EXPECT_EQ(read_file(older.legacy_config_file() + ".unreadable"), "{]");
}

TEST(UnreadableSettings, ShowInTheWindowAsAnErrorActivityOnceThePageListens) {
  TempHome home;
  ASSERT_TRUE(test_support::write_file(home.config_file(), "{ broken"));
  test_support::RecordingEmitter recorder;
  // The broken file is met while the core is being created, when an event would reach nobody. The
  // message therefore has to be held back until the page listens for "bridge-activity"; listening
  // for "bridge-state" does not release it.
  auto core = ui_port::create_core(recorder.emitter());
  EXPECT_TRUE(recorder.events().empty());  // no page listens yet
  ui_port::page_listens(*core, "bridge-state");
  EXPECT_TRUE(recorder.events().empty());
  ui_port::page_listens(*core, "bridge-activity");
  auto events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "bridge-activity");
  auto entry = util::parse_lenient(events[0].payload);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ((*entry)["kind"], "error");
  const std::string message = (*entry)["message"];
  EXPECT_NE(message.find("could not be read"), std::string::npos) << message;
  EXPECT_NE(message.find(home.config_file() + ".unreadable"), std::string::npos) << message;
  ui_port::page_listens(*core, "bridge-activity");  // told once
  EXPECT_EQ(recorder.events().size(), 1u);
}

// A save killed between creating its temporary file and renaming it leaves the temporary.
TEST(StaleTemporaries, OnlyOldUnlockedFilesOfOurOwnFormGoAtLoad) {
  TempHome home;
  ASSERT_TRUE(test_support::write_file(home.config_file(), kGood));
  const fs::path dir = home.app_config_dir();
  // Builds names of the form ".config.json.<uuid>.tmp", with a new uuid per call, so repeated
  // calls with one name give separate files.
  const auto temp = [&](const std::string& name) { return (dir / ("." + name + "." + util::ids::uuid_v4() + ".tmp")); };
  // Sets access and modification time back by the given seconds. AT_SYMLINK_NOFOLLOW ages a link
  // itself, not config.json behind it. A failed ASSERT leaves just this lambda, which must return
  // void for the macro to compile.
  const auto age = [](const fs::path& p, int seconds) {
    struct timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  const fs::path killed = temp("config.json");
  const fs::path killed_copy = temp("config.json.unreadable");
  const fs::path fresh = temp("config.json");
  const fs::path running = temp("config.json");
  // Has the right length and dashes, but z is not a hexadecimal digit, so this is no uuid and the
  // name is not of our form.
  const fs::path foreign = dir / ".config.json.zzzzzzzz-zzzz-4zzz-8zzz-zzzzzzzzzzzz.tmp";
  const fs::path notes = dir / "notes.tmp";
  const fs::path linked = temp("config.json");
  for (const auto& p : {killed, killed_copy, fresh, running, foreign, notes})
    ASSERT_TRUE(test_support::write_file(p, "{"));
  fs::create_symlink(home.config_file(), linked);
  // fresh is left out: it differs from killed by nothing but its age, so its survival tests the
  // age rule alone. Likewise running differs by its lock and linked by being a symbolic link.
  for (const auto& p : {killed, killed_copy, running, foreign, notes, linked}) age(p, 3600);
  // flock belongs to the open file description, so a separate open of the same file conflicts with
  // it even within this process. The descriptor must stay open until the checks are done, since
  // closing it drops the lock.
  int lock = ::open(running.c_str(), O_RDONLY);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);  // a save in progress in another instance

  EXPECT_EQ(config::load().device_id, "kept-id");
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(killed_copy));
  for (const auto& p : {fresh, running, foreign, notes}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(read_file(home.config_file()), kGood);
  ::close(lock);
}

TEST(LinkedSettings, SavesWriteWhereTheLinkPoints) {
  struct Case {
    const char* name;
    bool absolute;
    bool chain;
    bool target_exists;
  };
  const Case cases[] = {
      {"relative", false, false, true},
      {"absolute", true, false, true},
      {"chain of two", false, true, true},
      {"target not made yet", true, false, false},
  };
  for (const auto& c : cases) {
    TempHome home;
    const fs::path dotfiles = fs::path(home.home()) / "dotfiles";
    fs::create_directories(dotfiles);
    fs::create_directories(home.app_config_dir());
    const fs::path target = dotfiles / "vorlanthe.json";
    if (c.target_exists) {
      ASSERT_TRUE(test_support::write_file(target, kGood));
    }
    // In the chain case config.json points to current.json, which points to vorlanthe.json;
    // otherwise first is the target itself.
    fs::path first = c.chain ? dotfiles / "current.json" : target;
    if (c.chain) fs::create_symlink("vorlanthe.json", first);
    // A relative link is resolved from the folder that holds it, so "../../dotfiles" relies on the
    // settings folder lying two levels below the home.
    fs::create_symlink(c.absolute ? first : fs::path("../../dotfiles") / first.filename(), home.config_file());

    auto loaded = config::load();
    if (c.target_exists) {
      EXPECT_EQ(loaded.device_id, "kept-id") << c.name;
    }
    // With "target not made yet" the load gives defaults and the save has to create the file at
    // the far end of the dangling link.
    loaded.device_name = "changed";
    ASSERT_TRUE(config::save(loaded).has_value()) << c.name;
    // A rename onto config.json itself would put a plain file in place of the link and cut it off
    // from the dotfiles folder.
    EXPECT_TRUE(fs::is_symlink(home.config_file())) << c.name;
    if (c.chain) {
      EXPECT_TRUE(fs::is_symlink(first)) << c.name;
    }
    EXPECT_EQ(read_file(target.string()), config::serialize(loaded)) << c.name;
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    EXPECT_EQ(config::load().device_name, "changed") << c.name;
    // Nothing but the link is left in the settings folder, nothing but the file(s) beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.app_config_dir()), fs::directory_iterator()), 1) << c.name;
    // A chain leaves current.json and vorlanthe.json, hence 2; a forgotten temporary file would
    // raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles), fs::directory_iterator()), c.chain ? 2 : 1) << c.name;
  }

  TempHome home;
  fs::create_directories(home.app_config_dir());
  // Following this link never reaches a file, so the save must give up with the system's ELOOP
  // text, which is error 40 on Linux, instead of looping or replacing the link.
  fs::create_symlink("config.json", home.config_file());  // a link to itself
  auto saved = config::save(config::load());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Too many levels of symbolic links (os error 40)");
}

TEST(SettingsReader, UnknownKeysAreSkippedWhateverTheyHold) {
  const std::string base = R"("worker_url":"u","device_id":"d","device_name":"n","allowed_roots":[])";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;
  };
  // Repeats are errors only for keys the reader knows. base is 69 characters, so with the brace
  // and comma the second "device_id" fills columns 72 to 82, and the error names its closing
  // quote, 82. The second "read_file" ends at 116 in the same way.
  const Case cases[] = {
      {"unknown policy key with repeated members", "{" + base + R"(,"permissions":{"future":{"a":1,"a":2}}})",
       std::nullopt},
      {"unknown key with repeated members", "{" + base + R"(,"note":{"a":[{"b":1,"b":1}],"a":2}})", std::nullopt},
      {"unknown key given twice", "{" + base + R"(,"note":1,"note":2})", std::nullopt},
      {"policy given twice", "{" + base + R"(,"permissions":{"read_file":"deny","read_file":"deny"}})",
       "duplicate field `read_file` at line 1 column 116"},
      {"known key given twice", "{" + base + R"(,"device_id":"e"})", "duplicate field `device_id` at line 1 column 82"},
  };
  for (const auto& c : cases) {
    auto read = config::parse(c.text);
    if (!c.error) {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error();
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error(), *c.error) << c.name;
    }
  }
}

// The device name of the defaults for a host name that is not UTF-8: the fallback name, checked on
// the host name's own bytes. Runs in a child with a host name of its own (a UTS namespace).
TEST(DefaultDeviceName, AHostNameThatIsNotUtf8GivesTheFallbackName) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Changing the host name must not touch the test process or the machine, so a child does it.
  // Assertions failing there would not reach this process's results, so the child sends back a
  // text and the parent judges it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string answer;
    // A UTS namespace alone needs privileges; adding a user namespace lets an ordinary user have
    // one where the system permits it.
    if (::unshare(CLONE_NEWUTS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) {
      answer = "skip";
    } else {
      const char name[] = "desk\xff\xfe";
      // The size leaves out the closing zero byte: "desk" and two bytes make 6.
      if (::sethostname(name, sizeof name - 1) != 0) {
        answer = "skip";
      } else {
        // "raw|" records that host_name passed the bytes on unchanged. Without it, a name already
        // repaired on the way could hide which step chose the fallback.
        answer = (platform::host_name() == std::string(name) ? "raw|" : "changed|") + models::default_config().device_name;
      }
    }
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The read loop ends when no write end is open any more, which is why the parent closes its own
  // first; otherwise it would wait forever.
  std::string answer;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (answer == "skip") GTEST_SKIP() << "no UTS namespace for a host name of its own";
  EXPECT_EQ(answer, "raw|My computer");
}

}  // namespace
