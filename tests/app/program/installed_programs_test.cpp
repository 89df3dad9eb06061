// The installed-programs list and icons from a small tree of application
// folders, and the service that runs them on its worker.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>

#include "app/program/apps/installed_programs.h"
#include "platform/channels/event_loop_messenger.h"

namespace tolvan::program {
namespace {

namespace fs = std::filesystem;
using channels::ByteList;
using channels::EncodableList;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodChannel;
using channels::MethodResponse;

void writeFile(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

void writeIcon(const fs::path& path, int size, QColor colour) {
  fs::create_directories(path.parent_path());
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(colour);
  ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
}

QImage decode(const EncodableValue& value) {
  const auto* bytes = value.getIf<ByteList>();
  if (bytes == nullptr) return {};
  return QImage::fromData(reinterpret_cast<const uchar*>(bytes->data()),
                          static_cast<int>(bytes->size()), "PNG");
}

// Two application folders (the system's, then the user's), an icon theme,
// a bin folder on the search path and a stand-in for /proc.
class ProgramsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    root_ = dir_.path().toStdString();
    bin_ = root_ / "bin";
    for (const char* tool : {"tool-a", "tool-b", "tool-c", "tool-d", "tool-e", "running"}) {
      writeFile(bin_ / tool, "#!/bin/sh\n", true);
    }
    writeFile(bin_ / "not-executable", "data");
    writeIcon(root_ / "icons/hicolor/48x48/apps/tool-a-icon.png", 48, Qt::red);
    writeIcon(root_ / "icons/hicolor/128x128/apps/tool-a-icon.png", 128, Qt::green);
    writeIcon(root_ / "pixmaps/b.png", 100, Qt::blue);

    const fs::path system = root_ / "system/applications";
    const fs::path user = root_ / "user/applications";
    // A theme icon, with the label the system folder gives it.
    writeFile(system / "a.desktop",
              "[Desktop Entry]\nType=Application\nName=Tool A\nExec=tool-a %U\nIcon=tool-a-icon\n");
    writeFile(user / "a-again.desktop",
              "[Desktop Entry]\nType=Application\nName=User's A\nExec=tool-a\n");
    // An absolute icon path and a quoted absolute program, in a subfolder.
    writeFile(system / "sub/b.desktop", "[Desktop Entry]\nName=Tool B\nType=Application\nExec=\"" +
                                            (bin_ / "tool-b").string() + "\" --flag\nIcon=" +
                                            (root_ / "pixmaps/b.png").string() + "\n");
    // Hidden entries, a broken file, excluded labels and targets.
    writeFile(system / "hidden.desktop",
              "[Desktop Entry]\nType=Application\nName=Hidden\nExec=tool-c\nNoDisplay=true\n");
    writeFile(system / "gone.desktop",
              "[Desktop Entry]\nType=Application\nName=Gone\nExec=tool-c\nHidden=true\n");
    writeFile(system / "broken.desktop", "\x01\x02 not an entry\nExec=tool-c\n");
    writeFile(user / "uninstall.desktop",
              "[Desktop Entry]\nType=Application\nName=Uninstall Tool D\nExec=tool-d\n");
    writeFile(user / "help.desktop",
              "[Desktop Entry]\nType=Application\nName=Tool E Help\nExec=tool-e\n");
    writeFile(user / "data.desktop",
              "[Desktop Entry]\nType=Application\nName=Data\nExec=not-executable\n");
    writeFile(user / "missing.desktop",
              "[Desktop Entry]\nType=Application\nName=Missing\nExec=no-such-tool\n");
    writeFile(user / "link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nExec=tool-e\n");
    // A program started through env.
    writeFile(user / "env.desktop",
              "[Desktop Entry]\nType=Application\nName=Tool E\nExec=env A=1 B=\"x y\" tool-e %F\n");
    writeFile(user / "notes.txt", "[Desktop Entry]\nType=Application\nName=Notes\nExec=tool-e\n");
    // A folder link is not followed.
    fs::create_directory_symlink(system / "sub", user / "linked");

    // Running: one program of its own, one already listed, one of the system.
    fs::create_directories(root_ / "proc/100");
    fs::create_symlink(bin_ / "running", root_ / "proc/100/exe");
    fs::create_directories(root_ / "proc/101");
    fs::create_symlink(bin_ / "tool-a", root_ / "proc/101/exe");
    fs::create_directories(root_ / "proc/102");
    fs::create_symlink("/usr/sbin/nologin", root_ / "proc/102/exe");
    fs::create_directories(root_ / "proc/self");

    sources_.applicationFolders = {system.string(), user.string()};
    sources_.iconFolders = {(root_ / "icons").string()};
    sources_.pixmapFolders = {(root_ / "pixmaps").string()};
    sources_.procRoot = (root_ / "proc").string();
    sources_.searchPath = {bin_.string()};
  }

  std::string path(const char* tool) const { return fs::canonical(bin_ / tool).string(); }

  QTemporaryDir dir_;
  fs::path root_, bin_;
  ProgramSources sources_;
};

TEST_F(ProgramsFixture, ListsEachProgramOnceByPathWithTheFirstSourcesLabel) {
  const EncodableValue expected = EncodableList{
      EncodableMap{{"packageName", path("running")}, {"label", "running"}},
      EncodableMap{{"packageName", path("tool-a")}, {"label", "Tool A"}},
      EncodableMap{{"packageName", path("tool-b")}, {"label", "Tool B"}},
      EncodableMap{{"packageName", path("tool-e")}, {"label", "Tool E"}},
  };
  EXPECT_EQ(LaunchablePrograms(sources_), expected);
}

TEST_F(ProgramsFixture, AFolderIsWalkedForAtMostFourThousandEntries) {
  // 4,001 entries, each for a program of its own: one is never looked at.
  const fs::path big = root_ / "big";
  for (int i = 0; i <= kMaxFolderEntries; ++i) {
    const std::string name = "p" + std::to_string(i);
    writeFile(bin_ / name, "", true);
    writeFile(big / (name + ".desktop"),
              "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + name + "\n");
  }
  sources_.applicationFolders = {big.string()};
  sources_.procRoot.clear();
  EXPECT_EQ(ListPrograms(sources_).size(), static_cast<size_t>(kMaxFolderEntries));
}

TEST_F(ProgramsFixture, IconsRenderAsSquarePngsOfTheAskedSize) {
  // Theme icon: the smallest image that is at least as large, scaled.
  const QImage a = decode(EncodableValue(*ProgramIconPng(path("tool-a"), 64, sources_)));
  ASSERT_EQ(a.size(), QSize(64, 64));
  EXPECT_EQ(QColor(a.pixel(32, 32)), QColor(Qt::green));
  const QImage small = decode(EncodableValue(*ProgramIconPng(path("tool-a"), 32, sources_)));
  EXPECT_EQ(QColor(small.pixel(16, 16)), QColor(Qt::red));
  // Absolute icon path.
  const QImage b = decode(EncodableValue(*ProgramIconPng(path("tool-b"), 48, sources_)));
  ASSERT_EQ(b.size(), QSize(48, 48));
  EXPECT_EQ(QColor(b.pixel(24, 24)), QColor(Qt::blue));
  // No entry with an icon, no generic icon in this theme; no program at all.
  EXPECT_FALSE(ProgramIconPng(path("running"), 48, sources_).has_value());
  EXPECT_FALSE(ProgramIconPng((root_ / "nothing").string(), 48, sources_).has_value());
  writeIcon(root_ / "icons/hicolor/48x48/apps/application-x-executable.png", 48, Qt::yellow);
  const QImage generic = decode(EncodableValue(*ProgramIconPng(path("running"), 48, sources_)));
  EXPECT_EQ(QColor(generic.pixel(24, 24)), QColor(Qt::yellow));
}

// The privileged program reads the icon a user's desktop entry names: only a
// regular file of bounded size inside the icon and pixmap folders is opened.
TEST_F(ProgramsFixture, HostileIconPathsAreNeverOpened) {
  const fs::path apps = root_ / "user/applications";
  const fs::path icons = root_ / "icons/hicolor/48x48/apps";
  // A root-only image elsewhere, a link to it from the icon folder, a FIFO,
  // an image past the size cap, a device.
  writeIcon(root_ / "private/secret.png", 48, Qt::magenta);
  ::chmod((root_ / "private/secret.png").c_str(), 0600);
  fs::create_symlink(root_ / "private/secret.png", icons / "secret-link.png");
  fs::create_symlink("/dev/zero", icons / "zero.png");
  ASSERT_EQ(::mkfifo((icons / "fifo.png").c_str(), 0644), 0);
  writeIcon(icons / "huge.png", 48, Qt::cyan);
  fs::resize_file(icons / "huge.png", kMaxIconFileBytes + 1);
  // Links that stay inside the folders are followed.
  writeIcon(root_ / "pixmaps/shared.png", 48, Qt::darkGreen);
  fs::create_symlink(root_ / "pixmaps/shared.png", icons / "shared-link.png");

  const struct {
    const char* icon;
    bool drawn;
  } cases[] = {
      {"private/secret.png", false},
      {"icons/hicolor/48x48/apps/secret-link.png", false},
      {"icons/hicolor/48x48/apps/zero.png", false},
      {"icons/hicolor/48x48/apps/fifo.png", false},
      {"icons/hicolor/48x48/apps/huge.png", false},
      {"pixmaps/../private/secret.png", false},
      {"icons/hicolor/48x48/apps/shared-link.png", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.icon);
    writeFile(apps / "hostile.desktop", "[Desktop Entry]\nType=Application\nName=Hostile\nExec=" +
                                            (bin_ / "tool-c").string() +
                                            "\nIcon=" + (root_ / c.icon).string() + "\n");
    // Before the check, opening the FIFO blocked until a writer came: one is
    // sent after a generous deadline, so that such a fault fails, not hangs.
    auto icon = std::async(std::launch::async,
                           [&] { return ProgramIconPng(path("tool-c"), 48, sources_); });
    if (icon.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the icon read blocked";
      const int writer = ::open((icons / "fifo.png").c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    const auto png = icon.get();
    // Refused, the program gets no icon of its own (this theme has no generic one).
    EXPECT_EQ(png.has_value(), c.drawn);
    if (c.drawn && png) {
      EXPECT_EQ(QColor(decode(EncodableValue(*png)).pixel(24, 24)), QColor(Qt::darkGreen));
    }
  }
}

// ---- the service

class InstalledProgramsTest : public ProgramsFixture {
 protected:
  void SetUp() override {
    ProgramsFixture::SetUp();
    service_ = std::make_unique<InstalledPrograms>(sources_);
    service_->Register(messenger_);
  }

  // Calls through the channel; answers arrive in `responses_` in reply order.
  void call(const std::string& method, EncodableValue args = {}) {
    MethodChannel(messenger_, InstalledPrograms::kChannel)
        .invokeMethod(method, std::move(args),
                      [this](MethodResponse r) { responses_.push_back(std::move(r)); });
  }
  MethodResponse callAndWait(const std::string& method, EncodableValue args = {}) {
    const size_t before = responses_.size();
    call(method, std::move(args));
    EXPECT_TRUE(QTest::qWaitFor([&] { return responses_.size() > before; }, 10000));
    return responses_.size() > before ? responses_.back() : MethodResponse{};
  }
  // A reply object of our own for Submit.
  std::unique_ptr<channels::MethodResult> result(std::vector<MethodResponse>& into) {
    return std::make_unique<channels::MethodResult>("work", [&into](std::optional<ByteList> b) {
      into.push_back(MethodChannel::responseFromReply(b));
    });
  }

  channels::EventLoopMessenger messenger_;
  std::unique_ptr<InstalledPrograms> service_;
  std::vector<MethodResponse> responses_;
};

TEST_F(InstalledProgramsTest, ListingsAreAnsweredInOrderByOneWorker) {
  call("getLaunchableApps");
  call("getLaunchableApps");
  ASSERT_TRUE(QTest::qWaitFor([&] { return responses_.size() == 2; }, 10000));
  EXPECT_EQ(responses_[0].result, LaunchablePrograms(sources_));
  EXPECT_EQ(responses_[1].result, responses_[0].result);
  EXPECT_EQ(service_->workersStarted(), 1);
  EXPECT_EQ(callAndWait("other").kind, MethodResponse::Kind::notImplemented);
}

TEST_F(InstalledProgramsTest, IconArgumentsAreReadLeniently) {
  // No name: null at once, without the worker.
  for (const EncodableValue& args :
       {EncodableValue(EncodableMap{{"packageName", ""}, {"size", 32}}), EncodableValue(),
        EncodableValue(EncodableList{EncodableValue(path("tool-a"))})}) {
    const auto r = callAndWait("getAppIcon", args);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.result.isNull());
  }
  EXPECT_EQ(service_->workersStarted(), 0);
  // Sizes are clamped to 16..256; anything but an int32 is 48.
  const std::pair<EncodableValue, int> sizes[] = {
      {8, 16}, {1000, 256}, {"64", 48}, {int64_t{64}, 48}, {64, 64}};
  for (const auto& [size, rendered] : sizes) {
    const auto r =
        callAndWait("getAppIcon", EncodableMap{{"packageName", path("tool-a")}, {"size", size}});
    EXPECT_EQ(decode(r.result).size(), QSize(rendered, rendered)) << rendered;
  }
  const auto none = callAndWait("getAppIcon", EncodableMap{{"packageName", "/no/such/program"}});
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.result.isNull());
}

TEST_F(InstalledProgramsTest, ShutdownFailsQueuedCallsDropsTheRunningOneAndRefusesLaterOnes) {
  std::latch running(1), release(1);
  std::vector<MethodResponse> first, queued, late;
  service_->Submit(result(first), [&]() -> std::optional<EncodableValue> {
    running.count_down();
    release.wait();
    return EncodableValue("late");
  });
  service_->Submit(result(queued), [] { return std::optional<EncodableValue>(1); });
  running.wait();
  service_->Shutdown();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].code, "SHUTTING_DOWN");
  EXPECT_EQ(queued[0].message.value_or(""), "The window is closing");
  service_->Submit(result(late), [] { return std::optional<EncodableValue>(1); });
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].code, "SHUTTING_DOWN");

  release.count_down();
  // The running job's result is never sent as a success.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !first.empty(); }, 5000));
  EXPECT_FALSE(first[0].ok());
  QTest::qWait(50);
  EXPECT_EQ(first.size(), 1u);
}

TEST_F(InstalledProgramsTest, WorkThatThrowsAnswersNull) {
  std::vector<MethodResponse> answers;
  service_->Submit(result(answers),
                   []() -> std::optional<EncodableValue> { throw std::runtime_error("x"); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return !answers.empty(); }, 5000));
  EXPECT_TRUE(answers[0].ok());
  EXPECT_TRUE(answers[0].result.isNull());
}

}  // namespace
}  // namespace tolvan::program
