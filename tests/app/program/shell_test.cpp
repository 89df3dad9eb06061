// The window program's own pieces: the program file, the export of
// artifacts and start at login, each against real files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/program/shell/artifact_export.h"
#include "app/program/shell/desktop_login.h"
#include "app/program/shell/program_file.h"
#include "platform/channels/method_channel.h"
#include "tests/support/method_response_checks.h"
#include "tests/support/wait_until.h"

namespace tolvan::program {
namespace {

namespace fs = std::filesystem;
using channels::ByteList;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodCall;
using channels::MethodResponse;
using channels::MethodResult;
using test::expectError;

// A file that can't be opened reads as an empty string, because nothing checks the stream. A
// comparison with non-empty text then fails the test instead of throwing.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The unnamed stream truncates an existing file and closes at the end of the statement, so the
// next reader sees the complete text.
void writeAll(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Runs a handler and returns what the caller would receive.
template <typename Handler>
MethodResponse call(Handler&& handler, const std::string& method, EncodableValue args = {}) {
  // Stays empty until the handler replies. The lambda below holds it by reference, so the handler
  // has to answer before it returns; a later reply would write to a local that is gone.
  std::optional<MethodResponse> response;
  handler(MethodCall{method, std::move(args)},
          std::make_unique<MethodResult>(method, [&](std::optional<ByteList> bytes) {
            // The reply passes through the channel's own decoder, so tests compare what a caller
            // gets after encoding and not the handler's raw values.
            response = channels::MethodChannel::responseFromReply(bytes);
          }));
  // A fatal assertion isn't possible in a function that returns a value. A handler that gave no
  // reply is recorded as a failure here, and the test goes on with a default response.
  EXPECT_TRUE(response.has_value());
  return response.value_or(MethodResponse{});
}

// ---- program file

// An upgrade puts a new file at the program's path while the old one runs:
// that is what a window restarting itself looks for, and what it starts.
TEST(ProgramFile, APathThatNamesAnotherFileIsReplacedAndStartsWithTheSameArguments) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const fs::path root = dir.path().toStdString();
  const fs::path program = root / "tolvan_vpn";
  const fs::path running = root / "running";
  const fs::path out = root / "args";
  // A shell script plays the program. It prints each argument followed by a bar, so a split at the
  // space would give "two|words|" instead of "two words|". It writes to args.part and renames that
  // to args, so the wait below, which looks for args, can't see a half-written file.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s|' \"$@\" > " << out.string() << ".part && mv " << out.string()
                         << ".part " << out.string() << "\n";
  fs::permissions(program, fs::perms::owner_all);
  fs::create_hard_link(program, running);  // what the process runs, by its inode
  // The first path is the name to look up, the second the file that is running. Both lead to one
  // inode at this point, so nothing counts as replaced.
  const ProgramFile file(program.string(), running.string());
  EXPECT_FALSE(file.replaced());
  // The package manager writes the new file beside it and renames it over.
  fs::copy_file(program, root / "new");
  // The copy has the same content and permissions but an inode of its own, and the rename puts it
  // under the program's name while "running" keeps the old inode. Content therefore can't be what
  // tells the two apart.
  fs::rename(root / "new", program);
  EXPECT_TRUE(file.replaced());
  // The script runs as a process of its own, so a result of 0 doesn't mean that it has finished;
  // its output has to be waited for.
  ASSERT_EQ(file.startAgain({"--autostart", "two words"}), 0);
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(out); }));
  EXPECT_EQ(readAll(out), "--autostart|two words|");
  // Gone or never named: nothing to start again.
  fs::remove(program);
  EXPECT_FALSE(file.replaced());
  EXPECT_FALSE(ProgramFile("", running.string()).replaced());
  EXPECT_NE(ProgramFile("", running.string()).startAgain({}), 0);
}

// ---- artifact export

class FakeSaveDialog : public sys::SaveDialog {
 public:
  // What ask returns from now on; a test changes it before it calls save.
  sys::SaveChoice answer;
  // The names given to ask, in order. An empty list proves that the user wasn't asked.
  std::vector<std::string> proposed;
  sys::SaveChoice ask(const std::string& fileName) override {
    proposed.push_back(fileName);
    return answer;
  }
};

// Drives the export handler against a real folder. target_ is the path that the dialog pretends
// the user picked, and SetUp doesn't create it, so a file there comes from the test body or from
// the export.
class ArtifactExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    target_ = fs::path(dir_.path().toStdString()) / "vpn.conf";
    dialog_.answer = {sys::SaveChoice::Kind::chosen, target_.string()};
  }
  MethodResponse save(EncodableValue args) {
    return call(
        [this](const MethodCall& c, std::unique_ptr<MethodResult> r) {
          HandleArtifactExportCall(c, std::move(r), dialog_);
        },
        "saveArtifact", std::move(args));
  }
  // Each field is an EncodableValue and not a string or byte list, so a test can also pass a wrong
  // type, such as 7 for the file name.
  static EncodableValue artifact(EncodableValue name, EncodableValue type, EncodableValue bytes) {
    return EncodableMap{
        {"fileName", std::move(name)}, {"mediaType", std::move(type)}, {"bytes", std::move(bytes)}};
  }
  static ByteList bytes(size_t n, uint8_t fill = 'x') { return ByteList(n, fill); }
  // Sorted, because a folder is listed in no fixed order. Temporary export files share the
  // target's folder, so one left behind would show up in this list.
  std::vector<std::string> filesBeside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target_.parent_path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  QTemporaryDir dir_;
  fs::path target_;
  FakeSaveDialog dialog_;
};

TEST_F(ArtifactExportTest, WritesExactlyTheBytesUnderTheChosenNameAfterProposingTheFileName) {
  // The proposed name is client.conf while the dialog answers with vpn.conf, so an export that
  // wrote under the proposed name would show up in filesBeside.
  const auto r = save(artifact("client.conf", "text/plain", ByteList{'h', 'e', 'l', 'l', 'o'}));
  ASSERT_TRUE(r.ok()) << r.code;
  EXPECT_EQ(r.result, EncodableValue("completed"));
  EXPECT_EQ(dialog_.proposed, std::vector<std::string>{"client.conf"});
  EXPECT_EQ(readAll(target_), "hello");
  EXPECT_EQ(filesBeside(), std::vector<std::string>{"vpn.conf"});
}

TEST_F(ArtifactExportTest, RefusesBadMetadataAndContentWithoutAskingTheUser) {
  const std::string longName(121, 'a');
  // Each entry breaks one rule and keeps the other fields valid, so a refusal can be put down to
  // that rule. The sizes lie one past the limit: 121 characters for the name and kMaxArtifactBytes
  // + 1 for the content.
  const EncodableValue refused[] = {
      artifact(longName, "text/plain", bytes(5)),
      artifact(".hidden", "text/plain", bytes(5)),
      artifact("name.", "text/plain", bytes(5)),
      artifact(" lead", "text/plain", bytes(5)),
      artifact("a/b", "text/plain", bytes(5)),
      artifact("a:b", "text/plain", bytes(5)),
      artifact("caf\xc3\xa9", "text/plain", bytes(5)),
      artifact("ok.conf", "text", bytes(5)),
      artifact("ok.conf", "/plain", bytes(5)),
      artifact("ok.conf", "text/", bytes(5)),
      artifact("ok.conf", "a/b/c", bytes(5)),
      artifact("ok.conf", "text/plain; charset=utf-8", bytes(5)),
      artifact("ok.conf", "text/plain", ByteList{}),
      artifact("ok.conf", "text/plain", bytes(kMaxArtifactBytes + 1)),
      artifact("ok.conf", "text/plain", channels::EncodableList{EncodableValue(1)}),
      artifact(7, "text/plain", bytes(5)),
  };
  for (const auto& args : refused) {
    expectError(save(args), "INVALID_ARTIFACT", "Artifact metadata or content is invalid");
  }
  // A wrong shape is told apart from bad content: a list in place of the map, and a map without
  // bytes, have error codes of their own.
  expectError(save(channels::EncodableList{}), "INVALID_ARGS", "Expected map arguments");
  expectError(save(EncodableMap{{"fileName", "a"}, {"mediaType", "text/plain"}}), "MISSING_ARGS",
              "Artifact metadata and bytes are required");
  // Covers all the refusals above at once: none of them reached the dialog or created the target.
  EXPECT_TRUE(dialog_.proposed.empty());
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(ArtifactExportTest, AcceptsTheLimitsOfEachRule) {
  // The other side of the limits: 120 characters and exactly kMaxArtifactBytes pass. The second
  // name shows that a space, an underscore and a hyphen are fine inside a name, though a leading
  // space is refused.
  const EncodableValue accepted[] = {
      artifact(std::string(120, 'a'), "text/plain", bytes(5)),
      artifact("My vpn_1-2.conf", "application/x-openvpn-profile", bytes(5)),
      artifact("ok.conf", "application/vnd.a+b", bytes(kMaxArtifactBytes)),
  };
  // The dialog answers with the same target_ each time, so the second and third saves also replace
  // an existing file.
  for (const auto& args : accepted) EXPECT_TRUE(save(args).ok());
}

TEST_F(ArtifactExportTest, CancelAndDialogFailureWriteNothing) {
  // Cancelling is a successful call whose result is "cancelled", while a dialog that failed is an
  // error. Neither may leave a file, not even a temporary one.
  dialog_.answer = {sys::SaveChoice::Kind::cancelled, {}};
  const auto cancelled = save(artifact("ok.conf", "text/plain", bytes(5)));
  EXPECT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled.result, EncodableValue("cancelled"));
  dialog_.answer = {sys::SaveChoice::Kind::failed, {}};
  expectError(save(artifact("ok.conf", "text/plain", bytes(5))), "EXPORT_UNAVAILABLE",
              "the save dialog failed");
  EXPECT_TRUE(filesBeside().empty());
}

TEST_F(ArtifactExportTest, TemporaryNamesSkipStaleOnesAndFailWhenAllSixteenExist) {
  // The name is made of the target path, the process id and the attempt number. That lets this
  // test work out beforehand which files the export will try.
  EXPECT_EQ(ExportTemporaryPath("/d/vpn.conf", 4242, 0), "/d/vpn.conf.tolvan-tmp-4242-0");
  // Attempt 0 is taken, so the export has to move on to another number and leave the content of
  // this file as it is.
  writeAll(ExportTemporaryPath(target_.string(), ::getpid(), 0), "stale");
  ASSERT_TRUE(save(artifact("vpn.conf", "text/plain", bytes(3))).ok());
  EXPECT_EQ(readAll(target_), "xxx");
  EXPECT_EQ(readAll(ExportTemporaryPath(target_.string(), ::getpid(), 0)), "stale");

  // Attempt 0 still exists, so filling 1 to 15 takes all sixteen names and leaves none to try.
  for (int attempt = 1; attempt < 16; ++attempt) {
    writeAll(ExportTemporaryPath(target_.string(), ::getpid(), attempt), "stale");
  }
  expectError(save(artifact("vpn.conf", "text/plain", bytes(4))), "EXPORT_FAILED",
              "Could not create a temporary export document");
  // Three bytes from the earlier save and not four, so the failed one didn't touch the target.
  EXPECT_EQ(readAll(target_), "xxx");
}

TEST_F(ArtifactExportTest, AFailedWriteOrMoveLeavesTheOldFileWholeAndNoTemporaryFile) {
  writeAll(target_, "old contents");
  {
    // A file-size limit makes the write fail part-way.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit holds for the entire process, so the old value is kept to be put back. With
    // SIGXFSZ ignored, a write past the limit returns an error; by default the signal would end
    // the test program.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Just the soft limit goes down. The hard limit stays, so the process may raise the soft one
    // again without privileges. Of the 100000 bytes below, no more than 4096 fit.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto r = save(artifact("vpn.conf", "text/plain", bytes(100000)));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, SIG_DFL);
    // Checked once the old limit is back, since a failure report may itself have to go to a file.
    expectError(r, "EXPORT_FAILED", "Could not write the selected document");
  }
  // The old text survives because new content goes to a temporary file first and takes the
  // target's name only when it is complete.
  EXPECT_EQ(readAll(target_), "old contents");
  EXPECT_EQ(filesBeside(), std::vector<std::string>{"vpn.conf"});

  // A folder in the way of the move.
  const fs::path folderTarget = target_.parent_path() / "taken";
  // A file can't be renamed over a folder, so here the write succeeds and the last step fails. The
  // file inside shows that the folder wasn't emptied to make room.
  fs::create_directory(folderTarget);
  writeAll(folderTarget / "inside", "kept");
  dialog_.answer = {sys::SaveChoice::Kind::chosen, folderTarget.string()};
  expectError(save(artifact("taken", "text/plain", bytes(5))), "EXPORT_FAILED",
              "Could not finalize the selected document");
  EXPECT_EQ(readAll(folderTarget / "inside"), "kept");
  // vpn.conf remains from the first half of the test. A third name would be a temporary file that
  // the failed move left behind.
  EXPECT_EQ(filesBeside(), (std::vector<std::string>{"taken", "vpn.conf"}));
}

// ---- start at login

class DesktopLoginTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  MethodResponse run(const std::string& method, EncodableValue args = {},
                     std::vector<std::string> launchArgs = {}) {
    // Built afresh for each call from the current program_, so a test can change program_ between
    // calls and act as another copy of the program. What lasts between calls is the entry on disk.
    const DesktopLogin login{item_, program_, std::move(launchArgs)};
    return call(
        [&](const MethodCall& c, std::unique_ptr<MethodResult> r) {
          HandleDesktopLoginCall(c, std::move(r), login);
        },
        method, std::move(args));
  }
  static EncodableValue enable(EncodableValue value) { return EncodableMap{{"enabled", value}}; }

  QTemporaryDir dir_;
  // Has to come after dir_, since members are built in the order of their declaration and this
  // initializer reads dir_.
  sys::LoginItem item_{dir_.filePath("autostart").toStdString()};
  // Owned by root and writable by nobody else, as an installed program is.
  std::string program_ = "/usr/bin/true";
};

TEST_F(DesktopLoginTest, EnablingTwiceUpdatesOneEntryThatStartsTheProgramForLogin) {
  EXPECT_EQ(run("supported").result, EncodableValue(true));
  EXPECT_EQ(run("enabled").result, EncodableValue(false));
  EXPECT_EQ(run("setEnabled", enable(false)).result, EncodableValue(true)) << "none to remove";
  // The second round meets the entry that the first one wrote and has to succeed as well.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(run("setEnabled", enable(true)).result, EncodableValue(true));
  EXPECT_EQ(fs::directory_entry(item_.entryPath()).exists(), true);
  // The path is quoted and the login mark follows as an argument of its own; launchedAtLogin and
  // LaunchedHidden look for that mark when the program starts.
  EXPECT_NE(readAll(item_.entryPath()).find("Exec=\"/usr/bin/true\" --tolvan-login\n"),
            std::string::npos)
      << readAll(item_.entryPath());
  EXPECT_EQ(run("enabled").result, EncodableValue(true));
  // Another copy of the program at another path does not count.
  program_ = "/usr/bin/false";
  EXPECT_EQ(run("enabled").result, EncodableValue(false));
  program_ = "/usr/bin/true";
  EXPECT_EQ(run("setEnabled", enable(false)).result, EncodableValue(true));
  // Turning it off removes the file instead of leaving an entry marked as disabled.
  EXPECT_FALSE(fs::exists(item_.entryPath()));
  EXPECT_EQ(run("enabled").result, EncodableValue(false));
}

TEST_F(DesktopLoginTest, ASwitchedOffOrForeignEntryIsNotEnabled) {
  // No setEnabled call comes first in this test, so the folder has to be made by hand; writeAll
  // would fail without a word in a missing one.
  fs::create_directories(dir_.filePath("autostart").toStdString());
  // Entry text and the expected answer. A quoted and a bare path both count. Entries that are
  // hidden, switched off for GNOME, different in the case of the path, or outside the Desktop
  // Entry group don't.
  const std::pair<const char*, bool> entries[] = {
      {"[Desktop Entry]\nExec=\"/usr/bin/true\" --tolvan-login\n", true},
      {"[Desktop Entry]\nExec=/usr/bin/true --tolvan-login\n", true},
      {"[Desktop Entry]\nExec=\"/usr/bin/true\" --tolvan-login\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=/usr/bin/true\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=\"/USR/BIN/TRUE\" --tolvan-login\n", false},
      {"[Other]\nExec=/usr/bin/true\n", false},
  };
  for (const auto& [text, enabled] : entries) {
    writeAll(item_.entryPath(), text);
    EXPECT_EQ(run("enabled").result, EncodableValue(enabled)) << text;
  }
}

TEST_F(DesktopLoginTest, APathWithQuotesAndSpacesSurvivesTheEntryFormat) {
  // The folder name holds a space, double quotes and a dollar sign and ends in a backslash, all of
  // which need quoting or escaping in an Exec line. What setEnabled writes must be read back as
  // the same path.
  const fs::path folder = fs::path(dir_.path().toStdString()) / "my \"vpn\" $app\\";
  fs::create_directories(folder);
  program_ = (folder / "tolvan_vpn").string();
  fs::copy_file("/usr/bin/true", program_);
  ::chmod(dir_.path().toUtf8().constData(), 0755);
  // The streamed part runs only if the assertion fails; it then repeats the call to get the
  // message.
  ASSERT_EQ(run("setEnabled", enable(true)).result, EncodableValue(true))
      << run("setEnabled", enable(true)).message.value_or("");
  EXPECT_EQ(run("enabled").result, EncodableValue(true));
}

TEST_F(DesktopLoginTest, RefusesAProgramFileThatAnotherUserCouldReplaceAndSaysWhy) {
  const fs::path copy = fs::path(dir_.path().toStdString()) / "tolvan_vpn";
  fs::copy_file("/usr/bin/true", copy);
  // Each step is paired with text that the refusal must contain. The steps build on one another,
  // so their order matters: the second takes the group's write bit away again and leaves just the
  // owner wrong, and the third returns the file to root and opens the folder instead. Changing the
  // owner needs root.
  const std::pair<std::function<void()>, const char*> unsafe[] = {
      {[&] { ::chmod(copy.c_str(), 0775); }, "is writable by its group or by others"},
      {[&] {
         ::chmod(copy.c_str(), 0755);
         // In a lambda a failed ASSERT leaves just the lambda, so the loop still goes on to its
         // checks.
         ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
       },
       "is not owned by root"},
      {[&] {
         // The file itself is in order again. Whoever may write to its folder could still swap it
         // for another, whatever the file's own mode is.
         ASSERT_EQ(::chown(copy.c_str(), 0, 0), 0);
         ::chmod(dir_.path().toUtf8().constData(), 0777);
       },
       "is writable by its group or by others"},
  };
  program_ = copy.string();
  for (const auto& [make, why] : unsafe) {
    make();
    const auto r = run("setEnabled", enable(true));
    EXPECT_EQ(r.code, "TASK_SCHEDULER_FAILED");
    EXPECT_NE(r.message.value_or("").find(why), std::string::npos) << r.message.value_or("");
    EXPECT_NE(r.message.value_or("").find("Login startup was not turned on"), std::string::npos);
    EXPECT_FALSE(fs::exists(item_.entryPath()));
  }
}

TEST_F(DesktopLoginTest, ArgumentErrorsAndTheLoginLaunch) {
  // Three stages: arguments that aren't a map, a map without the key, and a value of the wrong
  // type. The integer 1 isn't taken as true.
  expectError(run("setEnabled", EncodableValue(1)), "INVALID_ARGS", "Expected map arguments");
  expectError(run("setEnabled", channels::EncodableList{}), "INVALID_ARGS",
              "Expected map arguments");
  expectError(run("setEnabled", EncodableMap{}), "MISSING_ARGS", "enabled is required");
  expectError(run("setEnabled", enable(1)), "INVALID_ARGS", "enabled must be a bool");
  EXPECT_EQ(run("nope").kind, MethodResponse::Kind::notImplemented);

  // launchedAtLogin accepts the mark inside a longer argument, as in x--tolvan-login=1, and in any
  // position of the list.
  const std::pair<std::vector<std::string>, bool> launches[] = {
      {{"--tolvan-login"}, true}, {{"a", "x--tolvan-login=1"}, true}, {{"--other"}, false}};
  for (const auto& [args, atLogin] : launches) {
    EXPECT_EQ(run("launchedAtLogin", {}, args).result, EncodableValue(atLogin));
  }
  // LaunchedHidden is stricter: the mark with an x in front of it isn't enough.
  EXPECT_TRUE(LaunchedHidden({"a", "--tolvan-login"}));
  EXPECT_FALSE(LaunchedHidden({"x--tolvan-login"}));
}

}  // namespace
}  // namespace tolvan::program
