/*
 * Carries bytes between the native pipe server and the router over a method channel. Incoming
 * calls reach onNativeCall_, where a per-connection assembler cuts the bytes into lines; each
 * chunk's lines are answered in a detached handleLines_, and replies leave through send_.
 * answering_ counts the chunks still being answered per connection, and finishing_ marks clients
 * that ended their input, so that the last chunkAnswered_ can close them. Native calls are acted
 * on only while router_ exists, from start() until stop() or quit.
 */
#include "app/services/cli_control_server.h"

#include <QCoreApplication>
#include <QDebug>

#include "app/services/app_host.h"
#include "app/services/cli_control_backend.h"
#include "app/services/cli_control_settings.h"
#include "platform/async/channel_call.h"

namespace tolvan::services {

using channels::EncodableMap;
using channels::EncodableValue;

CliControlServer& CliControlServer::instance() {
  static CliControlServer server;
  return server;
}

async::Task<> CliControlServer::startIfEnabled() {
  startAsked_ = true;
  const bool enabled = co_await CliControlSettings::isEnabled();
  if (enabled)
    (void)co_await instance().start();
  else
    qDebug().noquote() << "[cli] the control pipe is off";
}

channels::BinaryMessenger& CliControlServer::programMessenger() const {
  return toProgram ? toProgram() : app::AppHost::instance().messenger();
}

std::shared_ptr<CliControlBackend> CliControlServer::backend() {
  // Made on first use and kept across stop() and a later start(); resetForTesting() drops it.
  if (!appBackend_) appBackend_ = std::make_shared<AppCliControlBackend>();
  return appBackend_;
}

async::Task<bool> CliControlServer::start() {
  if (started_) co_return true;
  // The router and the call handler are in place before the native side is asked to start:
  // onNativeCall_ ignores calls while router_ is empty, so a connection opened at once would be
  // lost.
  if (!router_) router_ = std::make_shared<CliControlRouter>(backend());
  // This server lives in a static that outlives others its connections
  // watch (the connection revision): their subscriptions end at quit, while
  // those still live, not in the exit-time destructor.
  if (!quitHooked_ && QCoreApplication::instance() != nullptr) {
    quitHooked_ = true;
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                     [] { instance().endConnections_(); });
  }
  channels::BinaryMessenger* calls = toApp ? toApp() : app::AppHost::instance().appMessenger();
  if (calls != nullptr)
    channels::MethodChannel(*calls, kChannel)
        .setMethodCallHandler([this](const channels::MethodCall& call,
                                     std::unique_ptr<channels::MethodResult> result) {
          onNativeCall_(call);
          result->success();
        });
  bool running = false;
  try {
    const channels::MethodChannel channel(programMessenger(), kChannel);
    const EncodableValue reply = co_await async::invokeMethod(channel, "start");
    // Only a boolean true counts as running; a null or differently typed reply gives false and
    // leaves started_ unset, so a later start() asks again.
    const bool* answer = reply.getIf<bool>();
    running = answer != nullptr && *answer;
  } catch (const channels::MissingPluginException&) {
    co_return false;
  } catch (const channels::PlatformException& error) {
    qDebug().noquote() << "[cli] could not open the control pipe: " +
                              QString::fromStdString(error.code());
    co_return false;
  }
  started_ = running;
  if (!running) qDebug().noquote() << "[cli] the native pipe server refused to start";
  co_return running;
}

async::Task<> CliControlServer::stop() {
  // Local state goes before the wait below: native calls that arrive meanwhile find no router_ and
  // are ignored, and handleLines_ stops before its next line.
  started_ = false;
  if (router_) router_->closeAll();
  router_.reset();
  assemblers_.clear();
  try {
    const channels::MethodChannel channel(programMessenger(), kChannel);
    (void)co_await async::invokeMethod(channel, "stop");
  } catch (const channels::MissingPluginException&) {
  } catch (const channels::PlatformException& error) {
    qDebug().noquote() << "[cli] could not close the control pipe: " +
                              QString::fromStdString(error.code());
  }
}

async::Task<bool> CliControlServer::applySetting(bool enabled) {
  if (enabled) co_return co_await start();
  co_await stop();
  co_return true;
}

void CliControlServer::onNativeCall_(const channels::MethodCall& call) {
  static const EncodableMap kEmpty;
  const auto* given = call.arguments.getIf<EncodableMap>();
  const EncodableMap& args = given ? *given : kEmpty;
  const auto number = args.find(EncodableValue("connection"));
  if (number == args.end() || !number->second.isInteger() || !router_) return;
  const std::int64_t connection = number->second.longValue();
  if (call.method == "onOpen") {
    // Replaces any half line left under a reused number.
    assemblers_[connection] = CliLineAssembler();
    router_->open(connection,
                  [this, connection](const std::string& line) { send_(connection, line); });
  } else if (call.method == "onData") {
    const auto bytes = args.find(EncodableValue("bytes"));
    const auto assembler = assemblers_.find(connection);
    if (bytes == args.end() || assembler == assemblers_.end()) return;
    const auto* data = bytes->second.getIf<channels::ByteList>();
    if (data == nullptr) return;
    CliFrames frames = assembler->second.add(
        std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    // The notices of dropped lines go before the replies of the same chunk.
    for (int i = 0; i < frames.dropped && router_->isOpen(connection); ++i)
      send_(connection, CliResponse::failure("", "bad_request", kCliLineDropped));
    if (!frames.lines.empty()) {
      // Counted before the task is launched: if it ran to its end without suspending,
      // chunkAnswered_ would otherwise find no count, and the one added afterwards would stay.
      ++answering_[connection];
      async::detach(handleLines_(router_, connection, std::move(frames.lines)));
    }
  } else if (call.method == "onClose") {
    assemblers_.erase(connection);
    // "finished": the client only ended its input (`echo … | socat`) and
    // waits for the answers to what it sent.
    const auto finished = args.find(EncodableValue("finished"));
    const bool waits = finished != args.end() && finished->second.is<bool>() &&
                       *finished->second.getIf<bool>();
    // If two chunks are in work when the input ends, the connection goes into finishing_; the
    // count falls from 2 to 1 to 0, and then finish_ closes it. With none in work it closes right
    // away. On a full close the count goes too, so a task still running finds nothing to finish.
    if (waits && answering_.count(connection)) {
      finishing_.insert(connection);
    } else if (waits) {
      finish_(connection);
    } else {
      answering_.erase(connection);
      finishing_.erase(connection);
      router_->close(connection);
    }
  }
}

void CliControlServer::chunkAnswered_(std::int64_t connection) {
  const auto it = answering_.find(connection);
  if (it == answering_.end() || --it->second > 0) return;
  // No entry means no chunk in work, which is what onClose tests with count().
  answering_.erase(it);
  if (finishing_.erase(connection)) finish_(connection);
}

void CliControlServer::finish_(std::int64_t connection) {
  // Closing the router's side first cancels the subscriptions, so a finished client's `events`
  // stream ends here, before the native side is told to close.
  if (router_) router_->close(connection);
  const channels::MethodChannel channel(programMessenger(), kChannel);
  channel.invokeMethod("close", EncodableValue(EncodableMap{
                                    {EncodableValue("connection"), EncodableValue(connection)}}));
}

// Lines of one chunk are answered in order, each after the one before. Chunks run independently,
// so a slow request may be overtaken by one in a later chunk. The router is held weakly and locked
// per line, so stop() takes effect between lines.
async::Task<> CliControlServer::handleLines_(std::weak_ptr<CliControlRouter> router,
                                             std::int64_t connection,
                                             std::vector<std::string> lines) {
  for (std::string& line : lines) {
    const std::shared_ptr<CliControlRouter> live = router.lock();
    if (!live) co_return;  // stopped meanwhile
    co_await live->handleLine(connection, std::move(line));
  }
  if (!router.expired()) instance().chunkAnswered_(connection);
}

void CliControlServer::send_(std::int64_t connection, const std::string& line) {
  const channels::MethodChannel channel(programMessenger(), kChannel);
  channel.invokeMethod("send", EncodableValue(EncodableMap{
                                   {EncodableValue("connection"), EncodableValue(connection)},
                                   {EncodableValue("line"), EncodableValue(line)}}));
}

// Runs at quit and in resetForTesting(). Unlike stop() it is synchronous and makes no "stop" call
// to the native side.
void CliControlServer::endConnections_() {
  if (router_) router_->closeAll();
  router_.reset();
  assemblers_.clear();
  answering_.clear();
  finishing_.clear();
  started_ = false;
}

void CliControlServer::resetForTesting() {
  endConnections_();
  appBackend_.reset();
  toProgram = nullptr;
  toApp = nullptr;
  startAsked_ = false;
}

}  // namespace tolvan::services
