/*
 * Exercises how the runner's settings are located, written, read back and changed, using real
 * files in a temporary home. Each test makes its own TempHome and hands its environment and clock
 * to the calls, so paths and lock waits are set by the test. Save puts the complete content under
 * a .tmp name and renames it over config.json. Update, SaveIfAbsent and the two Ensure methods
 * look at the stored file before writing, so that a stale copy in memory does not undo what
 * another process saved. Most expectations compare exact bytes, permission bits or error texts.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/waitgroup.h"
#include "config/defaults_internal.h"
#include "config/file_io.h"
#include "config/locations.h"
#include "config/temp_home.h"
#include "config/token.h"
#include "testing/temp_dir.h"

namespace mirevo::config {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempHome;

TEST(Config, LocationsFollowTheGivenEnvironment) {
  TempHome home;
  EXPECT_EQ(*Path(home.env()), home.ConfigPath());
  EXPECT_EQ(*DefaultDataDir(home.env()), home.DataDir());
  // nullopt removes the variable, and Dir then falls back to .config under HOME.
  home.Set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(*Dir(home.env()), home.Home() + "/.config/mirevo-runner");
}

TEST(Config, SaveWritesAlwaysFieldsInOrderAndOmitsEmptyOnes) {
  TempHome home;
  Config c;
  c.DeviceName = "";
  c.Workers = 0;
  ASSERT_TRUE(c.Save(home.env(), home.clock()));
  // The first five keys are written even when empty or zero, while server, project, inbox, origin
  // and session_id are left out. The two-space indent and the missing final newline are part of
  // the expected bytes.
  EXPECT_EQ(ReadFile(home.ConfigPath()),
            "{\n  \"device_id\": \"\",\n  \"device_name\": \"\",\n  \"role\": \"\",\n"
            "  \"data_dir\": \"\",\n  \"workers\": 0\n}");
  EXPECT_EQ(testing::PermBits(home.ConfigPath()), 0600u);
}

TEST(Config, SaveWritesEveryFieldEscapedAndLoadReadsItBack) {
  TempHome home;
  // The worker count is 2^53 + 1, the first whole number a double cannot hold; reading or writing
  // it through a double would give 9007199254740992 and fail the comparison.
  Config c{.DeviceID = "0123456789abcdef0123456789abcdef",
           .DeviceName = "ana's <laptop> & co",
           .Role = "vault",
           .DataDir = "/srv/mirevo",
           .Workers = 9007199254740993,
           .Server = "wss://example.test",
           .Project = "proj-1",
           .Inbox = "/home/ana/Inbox",
           .Origin = "https://app.example.test",
           .SessionID = "ws-1b4e28ba-2fa1-41d2-883f-0016d3cca427"};
  ASSERT_TRUE(c.Save(home.env(), home.clock()));
  EXPECT_EQ(ReadFile(home.ConfigPath()),
            "{\n"
            "  \"device_id\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"device_name\": \"ana's \\u003claptop\\u003e \\u0026 co\",\n"
            "  \"role\": \"vault\",\n"
            "  \"data_dir\": \"/srv/mirevo\",\n"
            "  \"workers\": 9007199254740993,\n"
            "  \"server\": \"wss://example.test\",\n"
            "  \"project\": \"proj-1\",\n"
            "  \"inbox\": \"/home/ana/Inbox\",\n"
            "  \"origin\": \"https://app.example.test\",\n"
            "  \"session_id\": \"ws-1b4e28ba-2fa1-41d2-883f-0016d3cca427\"\n"
            "}");
  // Load wraps an optional in a result, so there are three outcomes: an error, no configuration,
  // or a configuration. Hence the two checks and the double dereference.
  auto loaded = Load(home.env());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, c);
}

TEST(Config, SaveTightensAnExistingFileToOwnerOnly) {
  TempHome home;
  // The old content is longer than the new one, so writing over it without cutting it off would
  // leave a tail; the check for a final brace below would catch that.
  home.dir().Write("config/mirevo-runner/config.json",
                   "old and longer than the new content, by far, surely");
  // Set explicitly to readable by everyone, so that 0600 after the save must come from Save and
  // not from the mode the file already had.
  ASSERT_EQ(chmod(home.ConfigPath().c_str(), 0644), 0);
  Config c;
  c.Role = "both";
  ASSERT_TRUE(c.Save(home.env(), home.clock()));
  EXPECT_EQ(testing::PermBits(home.ConfigPath()), 0600u);
  EXPECT_EQ(ReadFile(home.ConfigPath()).back(), '}');
}

// JSON holds only UTF-8 text. A setting that is not (a data directory under a $HOME named in
// Latin-1) must not be stored with U+FFFD in place of its bytes: that names another folder,
// and every later command would open an index there. It is refused and nothing is written.
TEST(Config, ASettingThatIsNotUTF8IsRefusedNotStoredChanged) {
  TempHome home;
  Config c;
  // Byte E9 starts a three-byte sequence in UTF-8, and the slash after it is no continuation byte,
  // so the path is invalid.
  c.DataDir = "/home/caf\xe9/data";
  auto st = c.Save(home.env(), home.clock());
  ASSERT_FALSE(st.has_value());
  // The message names the JSON key and shows the bad byte as a backslash escape, so the error text
  // itself remains printable.
  EXPECT_EQ(st.error().Text(), R"(data_dir is not valid UTF-8 text: "/home/caf\xe9/data")");
  EXPECT_FALSE(fs::exists(home.ConfigPath()));

  c.DataDir = "/data";
  ASSERT_TRUE(c.Save(home.env(), home.clock()));
  const std::string before = ReadFile(home.ConfigPath());
  auto updated = Update(home.env(), home.clock(), [](Config& stored) -> base::Status {
    // The literal is split because a hex escape takes as many hex digits as follow: written in one
    // piece, the last e would become part of the escape.
    stored.Inbox =
        "/home/ana/Entr\xe9"
        "e";
    return {};
  });
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().Text(), R"(inbox is not valid UTF-8 text: "/home/ana/Entr\xe9e")");
  // Update checks the text after the callback has succeeded, so a setting refused at that point
  // must still leave the earlier file byte for byte the same.
  EXPECT_EQ(ReadFile(home.ConfigPath()), before);
}

TEST(Config, LoadWithoutFileIsNoConfigurationAndLoadOrDieSaysNotInitialized) {
  TempHome home;
  auto loaded = Load(home.env());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  // Despite its name, LoadOrDie returns an error instead of ending the process; it turns the
  // missing configuration that Load accepts into a failure.
  auto must = LoadOrDie(home.env());
  ASSERT_FALSE(must.has_value());
  EXPECT_EQ(must.error().Text(), "not initialized: run `mirevo-runner init` first (no config at " +
                                     home.ConfigPath() + ")");
}

TEST(Config, LoadMatchesKeysWithoutCaseIgnoresUnknownOnesAndFillsNothingIn) {
  TempHome home;
  // The device ID occurs twice, as Device_ID with abc and later in the exact spelling, and the
  // second value is the one expected. A null server leaves the field empty.
  home.dir().Write("config/mirevo-runner/config.json",
                   R"({"Device_ID": "abc", "DEVICE_NAME": "box", "data_dir": "/d", "workers": 3,
                       "server": null, "extra": {"nested": [1, 2]}, "device_id": "exact"})");
  auto loaded = LoadOrDie(home.env());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->DeviceID, "exact");
  EXPECT_EQ(loaded->DeviceName, "box");
  // An absent role stays empty and does not become the both that New would choose.
  EXPECT_EQ(loaded->Role, "");
  EXPECT_EQ(loaded->DataDir, "/d");
  EXPECT_EQ(loaded->Workers, 3);
  EXPECT_EQ(loaded->Server, "");
}

TEST(Config, MalformedFileFailsToLoadAndIsLeftAlone) {
  // The cases are a truncated text, an array instead of an object, three values of the wrong type,
  // and 2^64 - 1, which is too large for a signed 64-bit integer.
  const char* bad[] = {"{\"device_id\": ",       "[1, 2]",
                       R"({"workers": "four"})", R"({"workers": 2.5})",
                       R"({"role": 7})",         R"({"workers": 18446744073709551615})"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    TempHome home;
    home.dir().Write("config/mirevo-runner/config.json", text);
    auto loaded = Load(home.env());
    ASSERT_FALSE(loaded.has_value());
    // Only the prefix with the path is compared, because the rest of the message depends on the
    // case.
    EXPECT_TRUE(loaded.error().Text().starts_with("parsing " + home.ConfigPath() + ": "))
        << loaded.error().Text();
    EXPECT_EQ(ReadFile(home.ConfigPath()), text);
  }
}

TEST(Config, UnreadableFileIsAnErrorNotAMissingConfiguration) {
  TempHome home;
  fs::create_directories(home.ConfigPath());  // a directory where the file should be
  auto loaded = Load(home.env());
  ASSERT_FALSE(loaded.has_value());
  // The system error is kept in the result, so a caller can tell an unreadable file from an absent
  // one and does not treat the machine as uninitialized.
  EXPECT_EQ(loaded.error().Errno(), EISDIR);
}

// Every command reads config.json and defaults.json, and most read runner.token: a FIFO in
// the place of any of them must make the read fail (defaults.json is then skipped), not wait
// for a writer that never comes. A link to a regular file (settings kept with the user's
// other ones) is read through.
TEST(Config, AFIFOInPlaceOfASettingsFileIsAnErrorNotAHang) {
  struct Case {
    // The three readers report failure differently, so each is reduced to a string that is empty
    // when nothing was read.
    const char* file;  // under the temporary directory
    // What the reader found: a configured role, a token, a default project; empty on failure.
    std::function<std::string(const TempHome&)> read;
    // Every content yields vault through its reader, which lets one comparison serve all cases.
    // The token's has a space and a newline around it that LoadToken must strip.
    const char* linked_content;
  };
  const Case cases[] = {
      {"config/mirevo-runner/config.json",
       [](const TempHome& h) {
         auto c = Load(h.env());
         return c && *c ? (*c)->Role : "";
       },
       R"({"role": "vault"})"},
      {"config/mirevo-runner/runner.token",
       [](const TempHome& h) { return LoadToken(h.env()).value_or(""); }, " vault\n"},
      {"bin/defaults.json",
       [](const TempHome& h) {
         // The first argument is the path of the program; defaults.json is looked for beside it,
         // in bin.
         return loadDefaultsFrom(h.dir().Sub("bin/mirevo-runner"), "linux").Project;
       },
       R"({"project": "vault"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempHome home;
    const std::string path = home.dir().Sub(c.file);
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The read gets its own thread so that the test can time it. std::cref is needed because
    // std::async would otherwise copy the TempHome.
    auto read = std::async(std::launch::async, c.read, std::cref(home));
    // A stuck reader would also block read.get(). Opening the FIFO for writing lets the reader's
    // open finish, and closing it gives end of file; O_NONBLOCK keeps this open from waiting in
    // turn if no reader is there.
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Let the stuck reader go, so that the failure is reported rather than the run hung.
      ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "reading a FIFO waited for a writer";
    }
    EXPECT_EQ(read.get(), "");

    // The FIFO has to go first, since create_symlink fails when the path already exists.
    fs::remove(path);
    home.dir().Write("elsewhere", c.linked_content);
    fs::create_symlink(home.dir().Sub("elsewhere"), path);
    EXPECT_EQ(c.read(home), "vault");
  }
}

TEST(Config, NewMakesAFreshUnsavedConfiguration) {
  TempHome home;
  // Two configurations are made from the same environment, so a device ID derived from that
  // environment alone would come out equal and fail the check below.
  auto a = New(home.env());
  auto b = New(home.env());
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(std::regex_match(a->DeviceID, std::regex("[0-9a-f]{32}"))) << a->DeviceID;
  EXPECT_NE(a->DeviceID, b->DeviceID);
  EXPECT_FALSE(a->DeviceName.empty());
  EXPECT_EQ(a->Role, "both");
  EXPECT_EQ(a->DataDir, home.DataDir());
  EXPECT_EQ(a->Workers, 0);
  EXPECT_TRUE(a->Server.empty() && a->Project.empty() && a->Inbox.empty() && a->Origin.empty() &&
              a->SessionID.empty());
  // New only fills in a value; nothing reaches the disk until a save.
  EXPECT_FALSE(fs::exists(home.ConfigPath()));
}

TEST(Config, NewFailsWithoutADataDirectory) {
  TempHome home;
  // Both variables have to go, because the data directory can also be derived from HOME when
  // XDG_DATA_HOME is unset.
  home.Set("XDG_DATA_HOME", std::nullopt);
  home.Set("HOME", std::nullopt);
  auto c = New(home.env());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "$HOME is not set");
}

TEST(Config, EnsureIdsGenerateOnceAndSave) {
  TempHome home;
  Config c;
  ASSERT_TRUE(c.EnsureDeviceID(home.env(), home.clock()));
  EXPECT_TRUE(std::regex_match(c.DeviceID, std::regex("[0-9a-f]{32}")));
  ASSERT_TRUE(c.EnsureSessionID(home.env(), home.clock()));
  // The pattern is a random UUID, version 4: the third group starts with 4 and the fourth with 8,
  // 9, a or b. With the three characters of ws- in front of its 36, the length is 39.
  EXPECT_TRUE(std::regex_match(
      c.SessionID,
      std::regex("ws-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << c.SessionID;
  EXPECT_EQ(c.SessionID.size(), 39u);
  // The file must hold both IDs, so the save of the session ID has kept the device ID stored just
  // before.
  EXPECT_EQ(**Load(home.env()), c);

  // Already set: nothing changes and nothing is written.
  fs::remove(home.ConfigPath());
  // The file has been removed, so a save by either call would bring it back and fail the last
  // check.
  const Config before = c;
  ASSERT_TRUE(c.EnsureDeviceID(home.env(), home.clock()));
  ASSERT_TRUE(c.EnsureSessionID(home.env(), home.clock()));
  EXPECT_EQ(c, before);
  EXPECT_FALSE(fs::exists(home.ConfigPath()));
}

// Another process saved a session id after this one loaded its copy: ensuring ids adopts the
// stored one instead of replacing it (the connection identity would change under the other).
TEST(Config, EnsureIdsAdoptWhatAnotherProcessStored) {
  TempHome home;
  Config stored;
  stored.DeviceID = "0123456789abcdef0123456789abcdef";
  stored.Role = "vault";
  stored.SessionID = "ws-1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  Config mine = stored;
  // Clearing the IDs makes this the copy of a process that loaded before they were stored. The
  // differing role shows whether its other fields leak into the file.
  mine.DeviceID.clear();
  mine.SessionID.clear();
  mine.Role = "both";
  ASSERT_TRUE(stored.Save(home.env(), home.clock()));
  ASSERT_TRUE(mine.EnsureDeviceID(home.env(), home.clock()));
  ASSERT_TRUE(mine.EnsureSessionID(home.env(), home.clock()));
  EXPECT_EQ(mine.DeviceID, stored.DeviceID);
  EXPECT_EQ(mine.SessionID, stored.SessionID);
  // The stored role is still vault, so adopting the IDs did not write the caller's both over it.
  EXPECT_EQ(**Load(home.env()), stored);
}

TEST(Config, UpdateChangesOnlyWhatItIsGivenAndKeepsOtherChanges) {
  TempHome home;
  // A callback that succeeds without changing anything shows that the failure comes from the
  // missing file, and Update must not create one.
  auto missing = Update(home.env(), home.clock(), [](Config&) -> base::Status { return {}; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().Text(),
      "not initialized: run `mirevo-runner init` first (no config at " + home.ConfigPath() + ")");
  EXPECT_FALSE(fs::exists(home.ConfigPath()));

  Config c;
  c.Role = "both";
  c.Origin = "https://other.test";
  ASSERT_TRUE(c.Save(home.env(), home.clock()));
  // The callback receives the stored configuration, so the role and origin survive although it
  // sets only the inbox. The result is the configuration after the change.
  auto updated = Update(home.env(), home.clock(), [](Config& s) -> base::Status {
    s.Inbox = "/in";
    return {};
  });
  ASSERT_TRUE(updated) << updated.error().Text();
  c.Inbox = "/in";
  EXPECT_EQ(*updated, c);
  EXPECT_EQ(**Load(home.env()), c);
  EXPECT_EQ(testing::PermBits(home.ConfigPath()), 0600u);
  EXPECT_FALSE(fs::exists(home.ConfigPath() + ".tmp"));

  // A failing change saves nothing.
  const std::string before = ReadFile(home.ConfigPath());
  // The callback changes its argument before failing, so this shows that the changed copy is
  // dropped, not merely that nothing was changed.
  auto refused = Update(home.env(), home.clock(), [](Config& s) -> base::Status {
    s.Inbox = "/elsewhere";
    return base::Fail("no");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "no");
  EXPECT_EQ(ReadFile(home.ConfigPath()), before);
}

// A change waits for another holder of the configuration lock for ten seconds of the clock it
// is given, and then gives up without touching the file.
TEST(Config, AChangeGivesUpWaitingForTheLockOnTheGivenClock) {
  TempHome home;
  Config c;
  c.Role = "both";
  ASSERT_TRUE(c.Save(home.env(), home.clock()));
  const std::string before = ReadFile(home.ConfigPath());
  // The lock is a separate .lock file and stays held until other goes out of scope at the end of
  // the test. A second attempt in the same process conflicts too, which lets the test play both
  // sides.
  auto other = lockFile(home.ConfigPath() + ".lock", std::chrono::milliseconds(0), home.clock());
  ASSERT_TRUE(other) << other.error().Text();

  const auto t0 = home.clock().Now();
  std::optional<base::Result<Config>> updated;
  base::Signal done;
  // Update waits on the clock that this thread has to move, so it needs a thread of its own. Its
  // result is read only after the join, which makes the unguarded variable sound.
  std::jthread changer([&] {
    updated = Update(home.env(), home.clock(), [](Config& s) -> base::Status {
      s.Inbox = "/in";
      return {};
    });
    done.Fire();
  });
  // Each pause between two tries is a timer of the clock: run them out.
  while (!done.Fired()) {
    // The wait is bounded so that the loop looks at done again when no timer turns up, as happens
    // once Update has given up.
    if (home.clock().WaitForTimers(1, std::chrono::milliseconds(10))) {
      // Moving exactly to the next timer, and no further, keeps the total close to the real limit;
      // larger steps could break the bound of 11 seconds below.
      home.clock().Advance(*home.clock().NextTimer() - home.clock().Now());
    }
  }
  changer.join();
  ASSERT_FALSE(*updated);
  EXPECT_EQ(updated->error().Text(), home.ConfigPath() + ".lock is held by another process");
  EXPECT_GE(home.clock().Now() - t0, std::chrono::seconds(10));
  EXPECT_LT(home.clock().Now() - t0, std::chrono::seconds(11));
  EXPECT_EQ(ReadFile(home.ConfigPath()), before);
}

TEST(Config, SaveIfAbsentCreatesOnceAndThenReturnsTheStoredOne) {
  TempHome home;
  Config first;
  first.DeviceID = "a";
  first.Role = "vault";
  auto made = SaveIfAbsent(home.env(), home.clock(), first);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(made->created);
  EXPECT_EQ(made->config, first);

  Config second;
  second.DeviceID = "b";
  second.Role = "both";
  auto found = SaveIfAbsent(home.env(), home.clock(), second);
  ASSERT_TRUE(found);
  // The second configuration is ignored as a whole: the caller gets the stored one back and must
  // go on with that, not with the one it passed in.
  EXPECT_FALSE(found->created);
  EXPECT_EQ(found->config, first);
  EXPECT_EQ(**Load(home.env()), first);
}

// A save interrupted before its rename leaves config.json whole: the half-written file has its
// own name and is replaced by the next save.
TEST(Config, SaveNeverExposesAPartialFile) {
  TempHome home;
  Config c;
  c.Role = "both";
  ASSERT_TRUE(c.Save(home.env(), home.clock()));
  // Stands for a save that stopped halfway: a truncated text under the temporary name, next to a
  // complete config.json.
  home.dir().Write("config/mirevo-runner/config.json.tmp", "{\"role\": \"va");
  EXPECT_EQ(**Load(home.env()), c);
  c.Role = "vault";
  // The leftover must not block the next save, which writes over it and then renames it away, so
  // no .tmp file remains.
  ASSERT_TRUE(c.Save(home.env(), home.clock()));
  EXPECT_EQ(**Load(home.env()), c);
  EXPECT_FALSE(fs::exists(home.ConfigPath() + ".tmp"));
}

}  // namespace
}  // namespace mirevo::config
