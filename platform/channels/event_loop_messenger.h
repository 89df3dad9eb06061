#pragma once

// The binary messenger between the app and the window's program, on Qt event loops.
//
// Handlers run on the platform thread (the thread of `platformContext`, the
// window program's main thread); replies run on the thread that created the
// messenger (the app's thread). Both may be the same thread: every delivery
// is still posted, so a sender never sees its reply before send() returns.
// A reply sent after the messenger is gone is dropped.

#include <QObject>
#include <QPointer>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/channels/binary_messenger.h"

namespace tolvan::channels {

class EventLoopMessenger final : public BinaryMessenger {
 public:
  // `platformThreadContext` fixes the handlers' thread; null means this thread.
  explicit EventLoopMessenger(QObject* platformThreadContext = nullptr);
  ~EventLoopMessenger() override;

  EventLoopMessenger(const EventLoopMessenger&) = delete;
  EventLoopMessenger& operator=(const EventLoopMessenger&) = delete;

  void send(const std::string& channel, ByteList message, BinaryReply reply) override;
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;

 private:
  // Shared with every pending delivery, so that a late one finds the messenger gone.
  struct Shared {
    std::mutex mutex;
    bool alive = true;
    QObject* senderContext = nullptr;
    QPointer<QObject> platformContext;
    std::unordered_map<std::string, std::shared_ptr<const BinaryMessageHandler>> handlers;
  };

  static void deliver(const std::shared_ptr<Shared>& shared, const std::string& channel,
                      ByteList message, BinaryReply reply);
  static void postReply(const std::shared_ptr<Shared>& shared, BinaryReply reply,
                        std::optional<ByteList> bytes);

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<QObject> ownContext_;
  std::unique_ptr<QObject> senderContext_;
};

}  // namespace tolvan::channels
